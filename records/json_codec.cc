// SPDX-License-Identifier: GPL-3.0-or-later
#include "records/json_codec.h"

#include <charconv>
#include <deque>
#include <limits>
#include <type_traits>
#include <vector>

#include "platform/utf8.h"

namespace larkferry {

using nlohmann::json;

void appendJsonString(std::string& text, std::string_view value) {
  text += '"';
  std::size_t plain = 0;  // start of the run not yet copied
  for (std::size_t at = 0; at < value.size(); ++at) {
    const auto byte = static_cast<unsigned char>(value[at]);
    if (byte >= 0x20 && byte != '"' && byte != '\\') {
      continue;
    }
    text.append(value, plain, at - plain);
    plain = at + 1;
    switch (byte) {
      case '"':
        text += "\\\"";
        break;
      case '\\':
        text += "\\\\";
        break;
      case '\b':
        text += "\\b";
        break;
      case '\f':
        text += "\\f";
        break;
      case '\n':
        text += "\\n";
        break;
      case '\r':
        text += "\\r";
        break;
      case '\t':
        text += "\\t";
        break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        text += "\\u00";
        text += kHex[byte >> 4];
        text += kHex[byte & 0xF];
      }
    }
  }
  text.append(value, plain);
  text += '"';
}

namespace {

// The journal's words for the phases and the entry kinds. A word not listed
// reads as `unknown` and is kept beside it, to be written back as read.
constexpr std::pair<Phase, std::string_view> kPhaseWords[] = {
    {Phase::copying, "copying"}, {Phase::verified, "verified"}, {Phase::committed, "committed"},
    {Phase::holding, "holding"}, {Phase::complete, "complete"}, {Phase::abandoned, "abandoned"},
    {Phase::unknown, "unknown"},
};
constexpr std::pair<EntryKind, std::string_view> kKindWords[] = {
    {EntryKind::file, "file"},
    {EntryKind::directory, "directory"},
    {EntryKind::link, "link"},
};

// The phase `word` names; `unknownPhase` keeps the word of one not known.
Phase phaseNamed(std::string_view word, std::string& unknownPhase) {
  for (const auto& [phase, name] : kPhaseWords) {
    if (name == word && phase != Phase::unknown) {
      return phase;
    }
  }
  unknownPhase = word;
  return Phase::unknown;
}

std::string_view phaseWord(Phase phase, const std::string& unknownPhase) {
  return phase == Phase::unknown ? std::string_view(unknownPhase) : toText(phase);
}

// The kind `word` names; `unknownKind` keeps the word of one not known.
EntryKind kindNamed(std::string_view word, std::string& unknownKind) {
  for (const auto& [kind, name] : kKindWords) {
    if (name == word) {
      return kind;
    }
  }
  unknownKind = word;
  return EntryKind::unknown;
}

std::string_view kindWord(EntryKind kind, const std::string& unknownKind) {
  return kind == EntryKind::unknown ? std::string_view(unknownKind) : toText(kind);
}

// Reads members of one JSON object, naming the member in every refusal.
class ObjectReader {
 public:
  // The check comes first because the other methods look members up with find and compare against
  // end, which means something only for an object.
  ObjectReader(const json& object, std::string where) : object_(object), where_(std::move(where)) {
    if (!object_.is_object()) {
      throw DecodeError(where_ + " is not a JSON object.");
    }
  }

  // A member that is present but null is returned like any other, and the typed readers then
  // refuse it for its type.
  const json& member(const char* key) const {
    const auto found = object_.find(key);
    if (found == object_.end()) {
      throw DecodeError("The member \"" + std::string(key) + "\" of " + where_ + " is missing.");
    }
    return *found;
  }

  // Null counts as absent, so a record read from an explicit null is written back without that
  // member.
  const json* optionalMember(const char* key) const {
    const auto found = object_.find(key);
    return found == object_.end() || found->is_null() ? nullptr : &*found;
  }

  std::string text(const char* key) const { return textValue(member(key), key); }

  // Separate from text() so that an optional member, already looked up, gets the same check and
  // the same message as a required one.
  std::string textValue(const json& value, const char* key) const {
    if (!value.is_string()) {
      throw refusal(key, "is not a string");
    }
    return value.get<std::string>();
  }

  template <class Int>
  Int integer(const char* key) const {
    return integerValue<Int>(member(key), key);
  }

  // The library keeps unsigned and signed integers as different kinds, and is_number_integer is
  // true for both, so the unsigned case must be tested first. Each value is compared in 64 bits
  // before it is narrowed: 65536 for the 16-bit "mode" is more than 65535 and is refused rather
  // than wrapped to 0. A number written with a fraction, such as 1.0, is not an integer here.
  template <class Int>
  Int integerValue(const json& value, const char* key) const {
    if (value.is_number_unsigned()) {
      const auto number = value.get<std::uint64_t>();
      if (number > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) {
        throw refusal(key, "does not fit its field");
      }
      return static_cast<Int>(number);
    }
    if (value.is_number_integer()) {
      const auto number = value.get<std::int64_t>();
      if constexpr (std::is_unsigned_v<Int>) {
        // The sign has to be tested before the cast: -1 becomes 18446744073709551615, which is
        // exactly the maximum of a 64-bit unsigned field and would pass the second test.
        if (number < 0 || static_cast<std::uint64_t>(number) >
                              static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) {
          throw refusal(key, "does not fit its field");
        }
      } else {
        if (number < static_cast<std::int64_t>(std::numeric_limits<Int>::min()) ||
            number > static_cast<std::int64_t>(std::numeric_limits<Int>::max())) {
          throw refusal(key, "does not fit its field");
        }
      }
      return static_cast<Int>(number);
    }
    throw refusal(key, "is not an integer");
  }

  // Integers are accepted too, so a time written as 5 reads as 5.0.
  double number(const char* key) const {
    const json& value = member(key);
    if (!value.is_number()) {
      throw refusal(key, "is not a number");
    }
    return value.get<double>();
  }

  const json& object(const char* key) const {
    const json& value = member(key);
    if (!value.is_object()) {
      throw refusal(key, "is not an object");
    }
    return value;
  }

  const std::string& where() const { return where_; }

 private:
  // Returned rather than thrown, so that each caller's own throw visibly ends its path. With the
  // place built up by the readers, a message reads: The member "mode" of receipt
  // 2.identities["a.txt"] does not fit its field.
  DecodeError refusal(const char* key, const char* problem) const {
    return DecodeError("The member \"" + std::string(key) + "\" of " + where_ + " " + problem +
                       ".");
  }

  // Only a reference: the JSON value must outlive the reader.
  const json& object_;
  std::string where_;
};

// The values are matched to the fields by position, and all four are strings, so swapping two
// would still compile. Braces evaluate from left to right, so with several members missing it is
// the first one listed that is reported.
NASDestination readDestination(const json& value, const std::string& where) {
  const ObjectReader reader(value, where);
  return NASDestination{reader.text("path"), reader.text("mountPoint"), reader.text("mountSource"),
                        reader.text("fileSystem")};
}

// The order is that of ItemIdentity's fields. Because braces refuse narrowing, reading a member
// with a wider type than its field does not compile.
ItemIdentity readIdentity(const json& value, const std::string& where) {
  const ObjectReader reader(value, where);
  return ItemIdentity{
      reader.integer<std::int64_t>("device"),
      reader.integer<std::uint64_t>("inode"),
      reader.integer<std::uint16_t>("mode"),
      reader.integer<std::int64_t>("size"),
      reader.integer<std::int64_t>("modifiedSeconds"),
      reader.integer<std::int64_t>("modifiedNanoseconds"),
      reader.integer<std::uint32_t>("flags"),
  };
}

ItemContent readContent(const json& value, const std::string& where) {
  const ObjectReader reader(value, where);
  ItemContent content;
  content.kind = kindNamed(reader.text("kind"), content.unknownKind);
  content.size = reader.integer<std::int64_t>("size");
  content.digest = reader.text("digest");
  content.link = reader.text("link");
  if (const json* digest = reader.optionalMember("resourceForkDigest")) {
    content.resourceForkDigest = reader.textValue(*digest, "resourceForkDigest");
  }
  if (const json* size = reader.optionalMember("resourceForkSize")) {
    content.resourceForkSize = reader.integerValue<std::int64_t>(*size, "resourceForkSize");
  }
  return content;
}

template <class Value, class ReadOne>
std::map<std::string, Value> readMap(const json& value, const std::string& where, ReadOne readOne) {
  // Without this check an array would get through: items() walks it with the indexes "0", "1" and
  // so on as keys.
  if (!value.is_object()) {
    throw DecodeError(where + " is not a JSON object.");
  }
  std::map<std::string, Value> result;
  for (const auto& [key, item] : value.items()) {
    // The key becomes part of the place, so a refusal inside an entry tells which entry it was.
    result.emplace(key, readOne(item, where + "[\"" + key + "\"]"));
  }
  return result;
}

CreatedEntry readCreated(const json& value, const std::string& where) {
  const ObjectReader reader(value, where);
  CreatedEntry created;
  created.device = reader.integer<std::int64_t>("device");
  created.inode = reader.integer<std::uint64_t>("inode");
  created.kind = kindNamed(reader.text("kind"), created.unknownKind);
  return created;
}

PublicationStart readPublication(const json& value, const std::string& where) {
  const ObjectReader reader(value, where);
  PublicationStart publication{reader.text("targetName")};
  if (const json* created = reader.optionalMember("created")) {
    publication.created = readCreated(*created, where + ".created");
  }
  return publication;
}

TransferReceipt readReceipt(const json& value, const std::string& where) {
  const ObjectReader reader(value, where);
  TransferReceipt receipt{
      reader.text("id"),
      reader.text("name"),
      readDestination(reader.object("destination"), where + ".destination"),
      reader.text("targetName"),
      readMap<ItemIdentity>(reader.member("identities"), where + ".identities", readIdentity),
      readMap<ItemContent>(reader.member("contents"), where + ".contents", readContent),
  };
  receipt.phase = phaseNamed(reader.text("phase"), receipt.unknownPhase);
  if (const json* publication = reader.optionalMember("publication")) {
    receipt.publication = readPublication(*publication, where + ".publication");
  }
  return receipt;
}

ArrivalObservation readObservation(const json& value, const std::string& where) {
  const ObjectReader reader(value, where);
  ArrivalObservation observation{reader.text("fingerprint"), Instant{reader.number("since")}};
  if (const json* released = reader.optionalMember("released")) {
    if (!released->is_boolean()) {
      throw DecodeError("The member \"released\" of " + where + " is not true or false.");
    }
    observation.released = released->get<bool>();
  }
  return observation;
}

// Text laid out as encodePretty lays it out (two spaces per level, one
// member or element per line, "{}" and "[]" when empty), written as the
// records are walked. Members must be given in ascending key order, as a
// document's objects keep them.
class PrettyText {
 public:
  // Thrown for a string that is not UTF-8: encodePretty refuses it with its
  // own error, which the caller then raises by taking that path.
  struct NotUTF8 {};

  // `depth`: of the value about to be written, within the whole text.
  explicit PrettyText(std::size_t expected, std::size_t depth = 0) : depth_(depth) {
    // Only a reservation: a longer text still grows as needed.
    text_.reserve(expected);
  }

  // One flag serves all levels: opening resets it for the new object or array, and close sets it
  // to false because the value just closed is itself content of the one around it.
  void open(char bracket) {
    text_ += bracket;
    ++depth_;
    empty_ = true;
  }
  // The depth goes down before the new line, which puts the bracket under the line that opened it.
  // With nothing written in between, no line is started and the result is "{}" or "[]".
  void close(char bracket) {
    --depth_;
    if (!empty_) {
      newLine();
    }
    text_ += bracket;
    empty_ = false;
  }
  // Starts a member: its key, then its value is written.
  void key(std::string_view name) {
    separate();
    string(name);
    text_ += ": ";
  }
  // Starts an element of an array.
  void element() { separate(); }
  // A value written by another PrettyText at this depth.
  void written(std::string_view value) {
    // No indentation is added here, so the text must have been made with the depth at which it is
    // now placed.
    text_ += value;
    empty_ = false;
  }

  void string(std::string_view value) {
    if (!isValidUTF8(value)) {
      throw NotUTF8{};
    }
    appendJsonString(text_, value);
  }

  // A member whose value is a string or an integer.
  void member(std::string_view name, std::string_view value) {
    key(name);
    string(value);
  }
  // The constraint keeps strings out: a std::string would otherwise match this template better
  // than the overload above, which needs a conversion to string_view.
  template <class Int>
  requires std::is_integral_v<Int>
  void member(std::string_view name, Int value) {
    key(name);
    number(value);
  }

  template <class Int>
  void number(Int value) {
    char digits[24];  // the widest, -9223372036854775808, takes 20
    text_.append(digits, std::to_chars(std::begin(digits), std::end(digits), value).ptr);
  }

  // Moves the text out, so it can be called only on a writer that is given up, as in
  // std::move(out).text().
  std::string text() && { return std::move(text_); }

 private:
  // Every member or element begins on its own line, but only the second and later ones in the same
  // brackets are preceded by a comma.
  void separate() {
    if (!empty_) {
      text_ += ',';
    }
    newLine();
    empty_ = false;
  }
  void newLine() {
    text_ += '\n';
    text_.append(2 * depth_, ' ');
  }

  std::string text_;
  std::size_t depth_ = 0;
  bool empty_ = true;  // nothing yet in the innermost open object or array
};

// The sequence of calls is the sort order of the names, not that of the struct:
// "modifiedNanoseconds" comes before "modifiedSeconds". PrettyText does not sort, so a member out
// of place would make the bytes differ from encodePretty's.
void write(PrettyText& out, const ItemIdentity& value) {
  out.open('{');
  out.member("device", value.device);
  out.member("flags", value.flags);
  out.member("inode", value.inode);
  out.member("mode", value.mode);
  out.member("modifiedNanoseconds", value.modifiedNanoseconds);
  out.member("modifiedSeconds", value.modifiedSeconds);
  out.member("size", value.size);
  out.close('}');
}

void write(PrettyText& out, const ItemContent& value) {
  out.open('{');
  out.member("digest", value.digest);
  out.member("kind", kindWord(value.kind, value.unknownKind));
  out.member("link", value.link);
  if (value.resourceForkDigest) {
    out.member("resourceForkDigest", *value.resourceForkDigest);
  }
  if (value.resourceForkSize) {
    out.member("resourceForkSize", *value.resourceForkSize);
  }
  out.member("size", value.size);
  out.close('}');
}

void write(PrettyText& out, const NASDestination& value) {
  out.open('{');
  out.member("fileSystem", value.fileSystem);
  out.member("mountPoint", value.mountPoint);
  out.member("mountSource", value.mountSource);
  out.member("path", value.path);
  out.close('}');
}

void write(PrettyText& out, const PublicationStart& value) {
  out.open('{');
  if (value.created) {
    out.key("created");
    out.open('{');
    out.member("device", value.created->device);
    out.member("inode", value.created->inode);
    out.member("kind", kindWord(value.created->kind, value.created->unknownKind));
    out.close('}');
  }
  out.member("targetName", value.targetName);
  out.close('}');
}

// No sorting is needed: std::map walks its keys in the same ascending order in which the library's
// objects keep theirs.
template <class Value>
void write(PrettyText& out, const std::map<std::string, Value>& map) {
  out.open('{');
  for (const auto& [key, value] : map) {
    out.key(key);
    write(out, value);
  }
  out.close('}');
}

void write(PrettyText& out, const TransferReceipt& value) {
  out.open('{');
  out.key("contents");
  write(out, value.contents);
  out.key("destination");
  write(out, value.destination);
  out.member("id", value.id);
  out.key("identities");
  write(out, value.identities);
  out.member("name", value.name);
  out.member("phase", phaseWord(value.phase, value.unknownPhase));
  if (value.publication) {
    out.key("publication");
    write(out, *value.publication);
  }
  out.member("targetName", value.targetName);
  out.close('}');
}

// About the bytes of text an entry of a receipt's maps takes: the text is
// reserved once rather than grown.
constexpr std::size_t kBytesPerEntry = 256;
// Of a receipt in the journal: {"receipts": [ here ] }.
constexpr std::size_t kReceiptDepth = 2;

// The receipt as an element of the journal's "receipts".
std::string receiptText(const TransferReceipt& receipt) {
  // One share for the receipt's own members and one for each map entry: three contents and three
  // identities reserve 7 * 256 = 1792 bytes. The depth of 2 puts the receipt's members at six
  // spaces and its closing brace at four, where they belong inside the journal.
  PrettyText out((1 + receipt.contents.size() + receipt.identities.size()) * kBytesPerEntry,
                 kReceiptDepth);
  write(out, receipt);
  return std::move(out).text();
}

// The journal's text around its receipts' texts, which `textOf` gives
// (receiptText, or the same bytes kept from before).
template <class TextOf>
std::string journalText(const TransferJournal& journal, TextOf textOf) {
  try {
    // Only pointers are kept until the whole size is known, so every string that textOf returns
    // must stay where it is until this function is done.
    std::vector<const std::string*> receipts;
    // Enough for a single allocation: the text around the receipts takes at most 59 bytes, and
    // each receipt adds at most 6 for its comma, newline and four spaces.
    std::size_t size = 64;
    for (const auto& receipt : journal.receipts) {
      receipts.push_back(&textOf(receipt));
      size += receipts.back()->size() + 8;
    }
    PrettyText out(size);
    out.open('{');
    out.key("receipts");
    out.open('[');
    for (const std::string* receipt : receipts) {
      out.element();
      out.written(*receipt);
    }
    out.close(']');
    out.member("version", journal.version);
    out.close('}');
    std::string text = std::move(out).text();
    // encodePretty ends its text with a newline, so this one must too.
    text += '\n';
    return text;
  } catch (const PrettyText::NotUTF8&) {
    return encodePretty(toJson(journal));  // refuses it as any document's text
  }
}

template <class Value>
json mapToJson(const std::map<std::string, Value>& map) {
  json object = json::object();
  for (const auto& [key, value] : map) {
    object[key] = toJson(value);
  }
  return object;
}

}  // namespace

std::string_view toText(Phase phase) {
  for (const auto& [known, word] : kPhaseWords) {
    if (known == phase) {
      return word;
    }
  }
  return "unknown";
}

std::string_view toText(EntryKind kind) {
  for (const auto& [known, word] : kKindWords) {
    if (known == kind) {
      return word;
    }
  }
  return "unknown";
}

json toJson(const NASDestination& value) {
  return json{{"path", value.path},
              {"mountPoint", value.mountPoint},
              {"mountSource", value.mountSource},
              {"fileSystem", value.fileSystem}};
}

// The order given here does not matter, as the library's object sorts its keys.
// identityFingerprint writes these same seven members by hand, so a change here has to be made
// there as well, or its text no longer equals the canonical one.
json toJson(const ItemIdentity& value) {
  return json{{"device", value.device},
              {"inode", value.inode},
              {"mode", value.mode},
              {"size", value.size},
              {"modifiedSeconds", value.modifiedSeconds},
              {"modifiedNanoseconds", value.modifiedNanoseconds},
              {"flags", value.flags}};
}

json toJson(const ItemContent& value) {
  json object{{"kind", kindWord(value.kind, value.unknownKind)},
              {"size", value.size},
              {"digest", value.digest},
              {"link", value.link}};
  if (value.resourceForkDigest) {
    object["resourceForkDigest"] = *value.resourceForkDigest;
  }
  if (value.resourceForkSize) {
    object["resourceForkSize"] = *value.resourceForkSize;
  }
  return object;
}

json toJson(const PublicationStart& value) {
  json object{{"targetName", value.targetName}};
  if (value.created) {
    object["created"] = json{{"device", value.created->device},
                             {"inode", value.created->inode},
                             {"kind", kindWord(value.created->kind, value.created->unknownKind)}};
  }
  return object;
}

json toJson(const TransferReceipt& value) {
  json object{{"id", value.id},
              {"name", value.name},
              {"destination", toJson(value.destination)},
              {"targetName", value.targetName},
              {"identities", mapToJson(value.identities)},
              {"contents", mapToJson(value.contents)},
              {"phase", phaseWord(value.phase, value.unknownPhase)}};
  if (value.publication) {
    object["publication"] = toJson(*value.publication);
  }
  return object;
}

json toJson(const TransferJournal& value) {
  // An explicit array, so that a journal without receipts is written as [] and can be read again.
  json receipts = json::array();
  for (const auto& receipt : value.receipts) {
    receipts.push_back(toJson(receipt));
  }
  return json{{"version", value.version}, {"receipts", std::move(receipts)}};
}

json toJson(const ArrivalObservation& value) {
  json object{{"fingerprint", value.fingerprint}, {"since", value.since.sinceReference}};
  if (value.released) {
    object["released"] = true;
  }
  return object;
}

json toJson(const ArrivalMap& value) {
  return mapToJson(value);
}
json toJson(const IdentitySnapshot& value) {
  return mapToJson(value);
}

template <>
NASDestination fromJson<NASDestination>(const json& value) {
  return readDestination(value, "the NAS destination");
}

template <>
ItemIdentity fromJson<ItemIdentity>(const json& value) {
  return readIdentity(value, "the identity");
}

template <>
ItemContent fromJson<ItemContent>(const json& value) {
  return readContent(value, "the content");
}

template <>
TransferReceipt fromJson<TransferReceipt>(const json& value) {
  return readReceipt(value, "the receipt");
}

template <>
TransferJournal fromJson<TransferJournal>(const json& value) {
  // This name and those in the other fromJson functions are the root of the place given in
  // refusals.
  const ObjectReader reader(value, "the journal");
  const json& receipts = reader.member("receipts");
  if (!receipts.is_array()) {
    throw DecodeError("The member \"receipts\" of the journal is not an array.");
  }
  TransferJournal journal{reader.integer<std::int64_t>("version"), {}};
  for (std::size_t i = 0; i < receipts.size(); ++i) {
    // Receipts are counted from 1 in messages: the element at index 1 is "receipt 2".
    journal.receipts.push_back(readReceipt(receipts[i], "receipt " + std::to_string(i + 1)));
  }
  return journal;
}

template <>
ArrivalObservation fromJson<ArrivalObservation>(const json& value) {
  return readObservation(value, "the observation");
}

template <>
ArrivalMap fromJson<ArrivalMap>(const json& value) {
  return readMap<ArrivalObservation>(value, "the arrivals", readObservation);
}

template <>
std::string encode<TransferJournal>(const TransferJournal& journal) {
  std::vector<std::string> texts;
  // Needed for correctness, not only speed: journalText holds pointers to these strings, and a
  // vector that grew past its capacity would move them.
  texts.reserve(journal.receipts.size());
  return journalText(journal, [&](const TransferReceipt& receipt) -> const std::string& {
    return texts.emplace_back(receiptText(receipt));
  });
}

// Builds a new map from this journal, taking over unchanged entries from the last one, so receipts
// that have left the journal are dropped with the old map.
std::string JournalWriter::encode(const TransferJournal& journal) {
  std::map<std::string, Written> written;
  // A deque, because adding at its end leaves references to the earlier strings valid.
  std::deque<std::string> repeated;  // receipts whose id an earlier one has
  try {
    std::string text =
        journalText(journal, [&](const TransferReceipt& receipt) -> const std::string& {
          // Only the first receipt of an id has a place in the map; a later one is written afresh
          // on each call. This test also keeps a second lookup from reaching an entry of written_
          // that was already moved out.
          if (written.contains(receipt.id)) {
            return repeated.emplace_back(receiptText(receipt));
          }
          const auto before = written_.find(receipt.id);
          // The whole receipt is compared, not just its id, so any changed field leads to new
          // text. Reuse is possible because the text depends on nothing but the receipt and the
          // fixed depth.
          Written entry = before != written_.end() && before->second.receipt == receipt
                              ? std::move(before->second)
                              : Written{receipt, receiptText(receipt)};
          // The reference outlives later insertions, since a std::map does not move its entries.
          return written.emplace(receipt.id, std::move(entry)).first->second.text;
        });
    // Replaced only once the text is complete, as journalText reads strings that written owns.
    written_ = std::move(written);
    return text;
  } catch (...) {
    // With the memory empty, the next call writes every receipt anew instead of comparing against
    // emptied entries.
    written_.clear();  // some of it was moved out
    throw;
  }
}

// The arguments mean two spaces per level, non-ASCII characters left as they are, and an exception
// from the library for a string that is not UTF-8. PrettyText follows the same layout, so changing
// one means changing both.
std::string encodePretty(const json& value) {
  return value.dump(2, ' ', false, json::error_handler_t::strict) + "\n";
}

// An indent of -1 puts everything on one line without spaces. No newline is added at the end:
// identityFingerprint hashes a text that ends with its closing brace.
std::string encodeCanonical(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::strict);
}

json parseJson(std::string_view text) {
  try {
    // The whole text must be a single JSON value, so an empty file or anything but white space
    // after the value is refused as well.
    return json::parse(text.begin(), text.end());
  } catch (const json::exception& error) {
    // Not only syntax errors: a number too large for a double ("1e400") is
    // refused by the parser with an out_of_range error.
    throw DecodeError(std::string("The data is not valid JSON: ") + error.what());
  }
}

}  // namespace larkferry
