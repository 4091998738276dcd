/*
 * Gives tests the wording to compare: the text of whatever a call raised, and the line for a
 * finished move.
 */
#include "support/failure_text.h"

#include <exception>

#include "records/transfer_failure.h"

namespace larkferry::test {

std::string messageOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const TransferFailure& failure) {
    return failure.message();
  } catch (const std::exception& error) {
    return std::string("(not a TransferFailure) ") + error.what();
  }
  // Reached only when the body returned normally, so a missing exception shows up as text.
  return "(no failure)";
}

std::string movedLine(const std::string& name, const std::filesystem::path& target) {
  return "Moved " + name + " → " + target.string() + ". NAS copy verified; local copy removed.";
}

}  // namespace larkferry::test
