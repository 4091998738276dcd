#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Real network shares on loopback for the tests, all reached through FUSE:
#   - an SMB share served by a private smbd and mounted through GVFS (the path a
#     desktop user's NAS takes), inside a private session bus;
#   - an SFTP share served by a private sshd and mounted with sshfs;
#   - the same sshd's SFTP mounted through GVFS as the file manager mounts it,
#     logging in with the key held by a private ssh-agent.
# Everything binds to loopback and lives under STATE_DIR. Runs as root, never
# reads standard input, and puts a time limit on every step that can block.
#
#   shares.sh up STATE_DIR        start (or complete) both shares; writes STATE_DIR/env
#   shares.sh down STATE_DIR      unmount and stop everything, remove what up created
#   shares.sh smb-unmount   [STATE_DIR]  unmount the GVFS share (gio mount -u)
#   shares.sh smb-mount     [STATE_DIR]  mount it again (gio mount -a)
#   shares.sh sshfs-unmount [STATE_DIR]  unmount sshfs lazily: the local folder reappears
#   shares.sh sshfs-mount   [STATE_DIR]  mount sshfs again
# Without STATE_DIR the subcommands use the folder of $LARKFERRY_TEST_SHARES_ENV.
#
# Ports: LARKFERRY_TEST_SMB_PORT (default 4450; GVFS handles a port in the URL,
# and staying off 445 avoids a system smbd), LARKFERRY_TEST_SSH_PORT (default 2222).
# The first up records them in STATE_DIR/ports; later calls use those.
set -euo pipefail
export LC_ALL=C

SCRIPT=$(readlink -f "${BASH_SOURCE[0]}")
SMB_PORT=${LARKFERRY_TEST_SMB_PORT:-4450}
SSH_PORT=${LARKFERRY_TEST_SSH_PORT:-2222}
GUEST_USER=nobody
GUEST_GROUP=$(id -gn "$GUEST_USER" 2>/dev/null || echo nogroup)
FUSE_MAGIC=65735546

say() { printf 'shares: %s\n' "$*"; }
die() {
  printf 'shares: FAILED: %s\n' "$*" >&2
  exit 1
}

usage() {
  sed -n '3,23p' "$SCRIPT" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

# ---------------------------------------------------------------- helpers

# A process counts as ours only while it lives (zombies do not count: nothing may
# reap them here) and its command line still names this fixture, so a stale pid
# file never makes us signal a stranger.
alive() {
  local pid=$1 marker=$2 state
  [[ $pid =~ ^[0-9]+$ ]] || return 1
  state=$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null) || return 1
  [[ -n $state && $state != Z ]] || return 1
  tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline" | grep -qF -- "$marker"
}

read_pid() {
  local line=
  if [[ -r $1 ]]; then read -r line <"$1" || true; fi
  echo "${line//[!0-9]/}"
}

# Pids of processes whose command line contains every given marker.
pids_with() {
  local dir pid cmd m ok
  for dir in /proc/[0-9]*; do
    pid=${dir#/proc/}
    [[ $pid == "$$" || $pid == "$BASHPID" ]] && continue
    cmd=$(tr '\0' ' ' 2>/dev/null <"$dir/cmdline") || continue
    ok=1
    for m in "$@"; do [[ $cmd == *"$m"* ]] || ok=0; done
    ((ok)) && echo "$pid"
  done
  return 0
}

# Signals a process (or with -g its whole group), waits up to 5 s, then kills it.
stop_pid() {
  local group=0
  if [[ $1 == -g ]]; then
    group=1
    shift
  fi
  local pid=$1 marker=$2 what=$3 target
  alive "$pid" "$marker" || return 0
  target=$pid
  ((group)) && target=-$pid
  kill -TERM -- "$target" 2>/dev/null || true
  for _ in $(seq 50); do
    alive "$pid" "$marker" || {
      say "stopped $what (pid $pid)"
      return 0
    }
    sleep 0.1
  done
  kill -KILL -- "$target" 2>/dev/null || true
  sleep 0.2
  alive "$pid" "$marker" && die "$what (pid $pid) survives SIGKILL"
  say "killed $what (pid $pid) after it ignored SIGTERM for 5 s"
}

is_mounted() { awk -v p="$1" '$5 == p { found = 1 } END { exit !found }' /proc/self/mountinfo; }

mounts_under() { awk -v p="$1/" 'index($5, p) == 1 { print $5 }' /proc/self/mountinfo; }

# Listing through FUSE can block on a frozen server: bounded.
listable() { timeout -k 2 10 ls -- "$1" >/dev/null 2>&1; }

exists() { timeout -k 2 10 test -e "$1"; }

fuse_type_at() { [[ $(timeout -k 2 10 stat -f -c %t -- "$1" 2>/dev/null) == "$FUSE_MAGIC" ]]; }

port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

port_owner() {
  if command -v ss >/dev/null; then
    ss -ltnpH "sport = :$1" 2>/dev/null | head -3
  fi
}

wait_port() {
  local port=$1 pid=$2 marker=$3 what=$4 log=$5
  for _ in $(seq 100); do
    port_open "$port" && return 0
    alive "$pid" "$marker" || die "$what exited before listening on 127.0.0.1:$port; its log ($log):
$(tail -n 20 "$log" 2>/dev/null)"
    sleep 0.1
  done
  die "$what (pid $pid) is not listening on 127.0.0.1:$port after 10 s; its log ($log):
$(tail -n 20 "$log" 2>/dev/null)"
}

require_free_port() {
  local port=$1 what=$2
  port_open "$port" || return 0
  die "127.0.0.1:$port is already taken, so $what cannot listen there (another fixture still up? run 'shares.sh down' with its STATE_DIR, or choose another port):
$(port_owner "$port")"
}

need_tools() {
  local missing=() t
  local -A package=(
    [smbd]=samba [dbus-daemon]=dbus [gio]=libglib2.0-bin [/usr/libexec/gvfsd]=gvfs
    [/usr/libexec/gvfsd-smb]=gvfs-backends [/usr/libexec/gvfsd-fuse]=gvfs-fuse
    [/usr/sbin/sshd]=openssh-server [sshfs]=sshfs [ssh-keygen]=openssh-client
    [fusermount3]=fuse3 [setpriv]=util-linux [timeout]=coreutils
  )
  for t in "${!package[@]}"; do
    command -v "$t" >/dev/null || missing+=("$t (package ${package[$t]})")
  done
  ((${#missing[@]} == 0)) || die "missing tools: ${missing[*]}; install them with apt-get (tests/run-all does)"
}

need_root() {
  [[ $(id -u) == 0 ]] || die "must run as root: smbd, sshd, the guest account and /run/sshd need it"
}

# Sets every path from STATE_DIR. The path goes into smb.conf, sshfs -o options,
# mountinfo and unix socket names, so it must be plain and short.
set_paths() {
  [[ -n ${1:-} ]] || die "no STATE_DIR given"
  [[ $1 =~ ^[A-Za-z0-9._/+-]+$ ]] || die "STATE_DIR '$1' may only hold letters, digits and ._/+-"
  mkdir -p -- "$1" || die "cannot create STATE_DIR $1"
  S=$(readlink -f -- "$1")
  ((${#S} <= 70)) || die "STATE_DIR $S is longer than 70 characters: the session bus and gvfsd put unix sockets under it (108-byte limit)"
  # The ports chosen by the first up stay with STATE_DIR, so that the other
  # subcommands, called without the port variables, reach the same servers.
  PORTS_FILE=$S/ports
  if [[ -r $PORTS_FILE ]]; then
    local key value
    while IFS='=' read -r key value; do
      case $key in
        SMB_PORT) SMB_PORT=$value ;;
        SSH_PORT) SSH_PORT=$value ;;
      esac
    done <"$PORTS_FILE"
  fi
  [[ $SMB_PORT =~ ^[0-9]+$ && $SSH_PORT =~ ^[0-9]+$ ]] || die "ports must be numbers: SMB $SMB_PORT, SSH $SSH_PORT"
  ENV_FILE=$S/env
  SMB=$S/smb
  SMB_CONF=$SMB/smb.conf
  SMB_SERVER=$SMB/share
  SMB_PIDFILE=$SMB/pid/smbd.pid
  SMB_LOG=$SMB/log/smbd.log
  SMB_URL="smb://127.0.0.1:$SMB_PORT/share"
  SMB_FOLDER_NAME="smb-share:port=$SMB_PORT,server=127.0.0.1,share=share"
  if [[ $SMB_PORT == 445 ]]; then
    SMB_URL="smb://127.0.0.1/share"
    SMB_FOLDER_NAME="smb-share:server=127.0.0.1,share=share"
  fi
  RUNTIME=$S/runtime
  GVFS_ROOT=$RUNTIME/gvfs
  SMB_DIR=$GVFS_ROOT/$SMB_FOLDER_NAME
  BUS=$S/dbus
  SSH=$S/ssh
  SSHD_CONF=$SSH/sshd_config
  SSHD_PIDFILE=$SSH/sshd.pid
  SSHD_LOG=$SSH/sshd.log
  SSHFS_LOG=$SSH/sshfs.log
  SSH_SERVER=$SSH/server
  SSHFS_DIR=$SSH/mount
  AGENT_SOCKET=$SSH/agent.sock
  AGENT_PIDFILE=$SSH/agent.pid
  GVFS_SFTP_SERVER=$SSH/gvfs-server
  GVFS_SFTP_URL="sftp://root@127.0.0.1:$SSH_PORT/"
  GVFS_SFTP_DIR=$GVFS_ROOT/sftp:host=127.0.0.1,port=$SSH_PORT,user=root$GVFS_SFTP_SERVER
}

# Subcommands other than up/down may take STATE_DIR from the env file's location.
state_dir_arg() {
  if [[ -n ${1:-} ]]; then
    echo "$1"
  elif [[ -n ${LARKFERRY_TEST_SHARES_ENV:-} ]]; then
    dirname -- "$LARKFERRY_TEST_SHARES_ENV"
  else
    die "no STATE_DIR given and LARKFERRY_TEST_SHARES_ENV is unset (source STATE_DIR/env first)"
  fi
}

# ---------------------------------------------------------------- SMB + GVFS

smbd_pid() { read_pid "$SMB_PIDFILE"; }

start_smbd() {
  if alive "$(smbd_pid)" "$SMB_CONF"; then
    say "smbd already running (pid $(smbd_pid)) on 127.0.0.1:$SMB_PORT"
    return 0
  fi
  require_free_port "$SMB_PORT" smbd
  # smbd enters the share as the guest account: every folder above the share
  # must let that account in, or the mount fails with a vague "permission denied".
  mkdir -p "$SMB"/{private,lock,state,cache,pid,ncalrpc,log} "$SMB_SERVER"
  chmod 0755 "$S" "$SMB"
  chmod 0777 "$SMB_SERVER"
  setpriv --reuid="$GUEST_USER" --regid="$GUEST_GROUP" --clear-groups test -w "$SMB_SERVER" -a -x "$SMB_SERVER" ||
    die "the guest account '$GUEST_USER' cannot enter $SMB_SERVER: every folder above STATE_DIR must be searchable by others (a folder under /root or from mktemp -d is 0700; use one under /tmp and chmod 0755 it)"
  cat >"$SMB_CONF" <<EOF
[global]
  server role = standalone server
  interfaces = lo
  bind interfaces only = yes
  smb ports = $SMB_PORT
  disable netbios = yes
  passdb backend = tdbsam:$SMB/private/passdb.tdb
  private dir = $SMB/private
  lock directory = $SMB/lock
  state directory = $SMB/state
  cache directory = $SMB/cache
  pid directory = $SMB/pid
  ncalrpc dir = $SMB/ncalrpc
  log file = $SMB/log/log.%m
  max log size = 1000
  map to guest = Bad User
  guest account = $GUEST_USER
  load printers = no
  printing = bsd
  printcap name = /dev/null
  disable spoolss = yes
[share]
  path = $SMB_SERVER
  read only = no
  guest ok = yes
  guest only = yes
EOF
  rm -f "$SMB_PIDFILE"
  # -D daemonizes into its own session (so down can signal the whole group) and writes the pid file.
  timeout -k 2 10 smbd --configfile="$SMB_CONF" -D </dev/null >>"$SMB_LOG" 2>&1 ||
    die "smbd did not start; its log ($SMB_LOG):
$(tail -n 20 "$SMB_LOG")"
  for _ in $(seq 50); do
    [[ -n $(smbd_pid) ]] && break
    sleep 0.1
  done
  [[ -n $(smbd_pid) ]] || die "smbd wrote no pid file ($SMB_PIDFILE) within 5 s; its log:
$(tail -n 20 "$SMB/log/"* 2>/dev/null)"
  say "started smbd (pid $(smbd_pid)) for 127.0.0.1:$SMB_PORT, share folder $SMB_SERVER"
}

bus_pid() { read_pid "$BUS/pid"; }

agent_pid() { read_pid "$AGENT_PIDFILE"; }

# GVFS's SFTP backend runs ssh with the session's environment and no way to
# answer a question: the key comes from an agent, which must be running, and
# named in the environment, before the bus starts GVFS.
start_agent() {
  mkdir -p "$SSH"
  chmod 0700 "$SSH"
  export SSH_AUTH_SOCK=$AGENT_SOCKET
  if alive "$(agent_pid)" "$AGENT_SOCKET"; then
    return 0
  fi
  rm -f "$AGENT_SOCKET" "$AGENT_PIDFILE"
  [[ -f $SSH/client_key ]] || ssh-keygen -q -t ed25519 -N '' -C larkferry-test-client -f "$SSH/client_key" </dev/null
  local out
  out=$(timeout -k 2 10 ssh-agent -a "$AGENT_SOCKET" </dev/null) || die "ssh-agent did not start: $out"
  [[ $out =~ SSH_AGENT_PID=([0-9]+) ]] || die "ssh-agent printed no pid: $out"
  echo "${BASH_REMATCH[1]}" >"$AGENT_PIDFILE"
  timeout -k 2 10 ssh-add -q "$SSH/client_key" </dev/null 2>/dev/null || die "ssh-add could not add $SSH/client_key"
  say "started ssh-agent (pid $(agent_pid)) with the client key"
}

start_bus() {
  mkdir -p "$RUNTIME"
  chmod 0700 "$RUNTIME"
  export XDG_RUNTIME_DIR=$RUNTIME GIO_USE_VOLUME_MONITOR=unix
  unset DISPLAY WAYLAND_DISPLAY
  if alive "$(bus_pid)" "$BUS" && [[ -s $BUS/address ]]; then
    export DBUS_SESSION_BUS_ADDRESS
    DBUS_SESSION_BUS_ADDRESS=$(head -1 "$BUS/address")
    say "session bus already running (pid $(bus_pid))"
    return 0
  fi
  mkdir -p "$BUS"
  chmod 0700 "$BUS"
  rm -f "$BUS/address" "$BUS/pid"
  # The bus forks into its own session and process group; gvfsd and everything it
  # starts join that group, so down stops them all with one signal.
  timeout -k 2 10 dbus-daemon --session --fork --nopidfile --address="unix:dir=$BUS" \
    --print-address=3 --print-pid=4 3>"$BUS/address" 4>"$BUS/pid" </dev/null >/dev/null 2>"$BUS/error" ||
    die "dbus-daemon did not start: $(cat "$BUS/error")"
  [[ -s $BUS/address && -n $(bus_pid) ]] || die "dbus-daemon printed no address or pid: $(cat "$BUS/error")"
  export DBUS_SESSION_BUS_ADDRESS
  DBUS_SESSION_BUS_ADDRESS=$(head -1 "$BUS/address")
  say "started session bus (pid $(bus_pid)) at $DBUS_SESSION_BUS_ADDRESS"
}

mount_smb() {
  if listable "$SMB_DIR"; then
    say "SMB share already mounted at $SMB_DIR"
    return 0
  fi
  local out rc=0
  # -a: anonymous, never prompts; stdin from /dev/null (closing it makes gio crash);
  # the time limit because a share the guest cannot enter makes gio hang forever.
  out=$(timeout -k 5 60 gio mount -a "$SMB_URL" </dev/null 2>&1) || rc=$?
  if ((rc != 0)) && [[ $out != *"already mounted"* ]]; then
    ((rc == 124)) && out="gio mount timed out after 60 s. $out"
    die "gio mount -a $SMB_URL failed (exit $rc): $out
smbd log: $(tail -n 5 "$SMB/log/"log.* 2>/dev/null)"
  fi
  for _ in $(seq 100); do
    listable "$SMB_DIR" && break
    sleep 0.1
  done
  listable "$SMB_DIR" || die "gio mounted $SMB_URL but $SMB_DIR cannot be listed after 10 s (gvfs folder holds: $(ls "$GVFS_ROOT" 2>&1))"
  say "mounted $SMB_URL at $SMB_DIR"
}

smb_up() {
  start_smbd
  start_bus
  wait_port "$SMB_PORT" "$(smbd_pid)" "$SMB_CONF" smbd "$SMB_LOG"
  mount_smb
}

unmount_smb() {
  if ! exists "$SMB_DIR"; then
    say "SMB share not mounted"
    return 0
  fi
  alive "$(bus_pid)" "$BUS" || die "the share folder $SMB_DIR exists but the session bus is gone"
  export XDG_RUNTIME_DIR=$RUNTIME GIO_USE_VOLUME_MONITOR=unix
  export DBUS_SESSION_BUS_ADDRESS
  DBUS_SESSION_BUS_ADDRESS=$(head -1 "$BUS/address")
  local out rc=0
  # -f: files a test still holds open must not turn the unmount into a question.
  out=$(timeout -k 5 30 gio mount -u -f "$SMB_URL" </dev/null 2>&1) || rc=$?
  ((rc == 0)) || die "gio mount -u $SMB_URL failed (exit $rc): $out"
  for _ in $(seq 100); do
    exists "$SMB_DIR" || break
    sleep 0.1
  done
  ! exists "$SMB_DIR" || die "gio unmounted $SMB_URL but $SMB_DIR is still there after 10 s"
  say "unmounted $SMB_URL ($SMB_DIR is gone)"
}

smb_down() {
  local pid
  pid=$(bus_pid)
  if alive "$pid" "$BUS"; then
    # In a subshell so that a failed unmount stops GVFS below instead of the script.
    (unmount_smb) || say "gio unmount failed; stopping GVFS anyway"
    stop_pid -g "$pid" "$BUS" "session bus and GVFS"
  fi
  if is_mounted "$GVFS_ROOT"; then
    # GVFS may take its mount away itself between the check and the call.
    timeout -k 2 10 fusermount3 -uz "$GVFS_ROOT" || ! is_mounted "$GVFS_ROOT" ||
      die "cannot unmount $GVFS_ROOT"
    say "unmounted leftover $GVFS_ROOT"
  fi
  for pid in $(pids_with "$GVFS_ROOT"); do stop_pid "$pid" "$GVFS_ROOT" "leftover gvfsd-fuse"; done
  pid=$(smbd_pid)
  alive "$pid" "$SMB_CONF" && stop_pid -g "$pid" "$SMB_CONF" smbd
  for pid in $(pids_with "$SMB_CONF"); do stop_pid "$pid" "$SMB_CONF" "leftover smbd helper"; done
  return 0
}

# ---------------------------------------------------------------- sshd + sshfs

sshd_pid() { read_pid "$SSHD_PIDFILE"; }

start_sshd() {
  if alive "$(sshd_pid)" "$SSHD_CONF"; then
    say "sshd already running (pid $(sshd_pid)) on 127.0.0.1:$SSH_PORT"
    return 0
  fi
  require_free_port "$SSH_PORT" sshd
  mkdir -p "$SSH" "$SSH_SERVER" "$SSHFS_DIR"
  chmod 0700 "$SSH"
  [[ -f $SSH/host_key ]] || ssh-keygen -q -t ed25519 -N '' -C larkferry-test-host -f "$SSH/host_key" </dev/null
  [[ -f $SSH/client_key ]] || ssh-keygen -q -t ed25519 -N '' -C larkferry-test-client -f "$SSH/client_key" </dev/null
  cp "$SSH/client_key.pub" "$SSH/authorized_keys"
  mkdir -p "$GVFS_SFTP_SERVER"
  mkdir -p /run/sshd && chmod 0755 /run/sshd # sshd's privilege-separation folder
  cat >"$SSHD_CONF" <<EOF
Port $SSH_PORT
ListenAddress 127.0.0.1
HostKey $SSH/host_key
PidFile $SSHD_PIDFILE
AuthorizedKeysFile $SSH/authorized_keys
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
UsePAM no
StrictModes no
PrintMotd no
AllowTcpForwarding no
X11Forwarding no
MaxStartups 50
Subsystem sftp internal-sftp
EOF
  local out
  out=$(/usr/sbin/sshd -t -f "$SSHD_CONF" 2>&1) || die "sshd rejects its config $SSHD_CONF: $out"
  rm -f "$SSHD_PIDFILE"
  # Without -D sshd binds, writes its pid file and detaches into its own session.
  timeout -k 2 10 /usr/sbin/sshd -f "$SSHD_CONF" -E "$SSHD_LOG" </dev/null >/dev/null 2>&1 ||
    die "sshd did not start; its log ($SSHD_LOG):
$(tail -n 20 "$SSHD_LOG")"
  for _ in $(seq 50); do
    [[ -n $(sshd_pid) ]] && break
    sleep 0.1
  done
  [[ -n $(sshd_pid) ]] || die "sshd wrote no pid file ($SSHD_PIDFILE) within 5 s; its log:
$(tail -n 20 "$SSHD_LOG")"
  say "started sshd (pid $(sshd_pid)) on 127.0.0.1:$SSH_PORT, server folder $SSH_SERVER"
}

mount_sshfs() {
  if is_mounted "$SSHFS_DIR"; then
    if listable "$SSHFS_DIR" && fuse_type_at "$SSHFS_DIR"; then
      say "sshfs already mounted at $SSHFS_DIR"
      return 0
    fi
    timeout -k 2 10 fusermount3 -uz "$SSHFS_DIR" || true
    say "dropped a stale sshfs mount at $SSHFS_DIR"
  fi
  mkdir -p "$SSHFS_DIR"
  local rc=0
  # No prompt can ever appear: key only (BatchMode), no host-key question, no
  # known_hosts, and no user ssh config (-F /dev/null). Output goes to the log so
  # the daemonized sshfs and its ssh never hold our caller's pipe open.
  timeout -k 5 30 sshfs -F /dev/null -p "$SSH_PORT" \
    -o "IdentityFile=$SSH/client_key,IdentitiesOnly=yes,BatchMode=yes,PasswordAuthentication=no" \
    -o "StrictHostKeyChecking=no,UserKnownHostsFile=/dev/null,LogLevel=ERROR" \
    -o reconnect,ServerAliveInterval=5,ServerAliveCountMax=3 \
    "root@127.0.0.1:$SSH_SERVER" "$SSHFS_DIR" </dev/null >>"$SSHFS_LOG" 2>&1 || rc=$?
  ((rc == 0)) || die "sshfs root@127.0.0.1:$SSH_SERVER $SSHFS_DIR failed (exit $rc$( ((rc == 124)) && echo ', timed out after 30 s')): $(tail -n 10 "$SSHFS_LOG")
sshd log: $(tail -n 5 "$SSHD_LOG" 2>/dev/null)"
  for _ in $(seq 50); do
    is_mounted "$SSHFS_DIR" && listable "$SSHFS_DIR" && break
    sleep 0.1
  done
  { is_mounted "$SSHFS_DIR" && listable "$SSHFS_DIR"; } || die "sshfs returned but $SSHFS_DIR is not a listable mount after 5 s: $(tail -n 10 "$SSHFS_LOG")"
  say "mounted sshfs root@127.0.0.1:$SSH_SERVER at $SSHFS_DIR"
}

sshfs_up() {
  start_sshd
  wait_port "$SSH_PORT" "$(sshd_pid)" "$SSHD_CONF" sshd "$SSHD_LOG"
  mount_sshfs
}

unmount_sshfs() {
  if ! is_mounted "$SSHFS_DIR"; then
    say "sshfs not mounted at $SSHFS_DIR"
    return 0
  fi
  # Lazy: a process holding a file there keeps its handle while the folder
  # underneath takes the mount point's place at once.
  timeout -k 2 10 fusermount3 -uz "$SSHFS_DIR" || die "fusermount3 -uz $SSHFS_DIR failed"
  for _ in $(seq 50); do
    is_mounted "$SSHFS_DIR" || break
    sleep 0.1
  done
  is_mounted "$SSHFS_DIR" && die "$SSHFS_DIR is still mounted 5 s after a lazy unmount"
  say "unmounted sshfs lazily; $SSHFS_DIR is the local folder again"
}

# The server's root through GVFS: the share folder holds the whole tree, so
# the tests' folder is the server folder below it.
mount_gvfs_sftp() {
  if listable "$GVFS_SFTP_DIR"; then
    say "GVFS SFTP share already mounted at $GVFS_SFTP_DIR"
    return 0
  fi
  local out rc=0
  out=$(timeout -k 5 60 gio mount "$GVFS_SFTP_URL" </dev/null 2>&1) || rc=$?
  if ((rc != 0)) && [[ $out != *"already mounted"* ]]; then
    die "gio mount $GVFS_SFTP_URL failed (exit $rc): $out
sshd log: $(tail -n 5 "$SSHD_LOG" 2>/dev/null)"
  fi
  for _ in $(seq 100); do
    listable "$GVFS_SFTP_DIR" && break
    sleep 0.1
  done
  listable "$GVFS_SFTP_DIR" || die "gio mounted $GVFS_SFTP_URL but $GVFS_SFTP_DIR cannot be listed after 10 s"
  say "mounted $GVFS_SFTP_URL at $GVFS_SFTP_DIR"
}

sshfs_down() {
  local pid
  unmount_sshfs
  for pid in $(pids_with sshfs "$SSHFS_DIR"); do stop_pid "$pid" "$SSHFS_DIR" "leftover sshfs"; done
  pid=$(sshd_pid)
  alive "$pid" "$SSHD_CONF" && stop_pid "$pid" "$SSHD_CONF" sshd
  pid=$(agent_pid)
  alive "$pid" "$AGENT_SOCKET" && stop_pid "$pid" "$AGENT_SOCKET" ssh-agent
  for pid in $(pids_with "$SSH/client_key"); do stop_pid "$pid" "$SSH/client_key" "leftover ssh"; done
  return 0
}

# ---------------------------------------------------------------- env file

# Single-quoted, so the file reads plainly and sources in any POSIX shell.
quote() { printf "'%s'" "${1//\'/\'\\\'\'}"; }

write_env() {
  local tmp=$ENV_FILE.tmp.$$
  {
    echo "# Written by $SCRIPT up; source it to reach the loopback shares."
    echo "export LARKFERRY_TEST_SHARES_ENV=$(quote "$ENV_FILE")"
    echo "export LARKFERRY_TEST_SHARES_SCRIPT=$(quote "$SCRIPT")"
    echo "export LARKFERRY_TEST_SMB_DIR=$(quote "$SMB_DIR")"
    echo "export LARKFERRY_TEST_SMB_URL=$(quote "$SMB_URL")"
    echo "export LARKFERRY_TEST_SMB_SERVER_DIR=$(quote "$SMB_SERVER")"
    echo "export LARKFERRY_TEST_SSHFS_DIR=$(quote "$SSHFS_DIR")"
    echo "export LARKFERRY_TEST_SSHFS_SERVER_DIR=$(quote "$SSH_SERVER")"
    echo "export LARKFERRY_TEST_GVFS_SFTP_DIR=$(quote "$GVFS_SFTP_DIR")"
    echo "export LARKFERRY_TEST_GVFS_SFTP_SERVER_DIR=$(quote "$GVFS_SFTP_SERVER")"
    echo "export DBUS_SESSION_BUS_ADDRESS=$(quote "$DBUS_SESSION_BUS_ADDRESS")"
    echo "export XDG_RUNTIME_DIR=$(quote "$RUNTIME")"
    printf 'export GIO_USE_VOLUME_MONITOR=unix\n'
  } >"$tmp"
  mv -f "$tmp" "$ENV_FILE"
  say "wrote $ENV_FILE"
}

# ---------------------------------------------------------------- subcommands

cmd_up() {
  need_root
  need_tools
  set_paths "${1:-}"
  local started=$EPOCHREALTIME
  [[ -f $PORTS_FILE ]] || printf 'SMB_PORT=%s\nSSH_PORT=%s\n' "$SMB_PORT" "$SSH_PORT" >"$PORTS_FILE"
  # Both servers start before either mount waits on its port; the agent
  # before the bus, whose GVFS inherits it.
  start_smbd
  start_sshd
  start_agent
  start_bus
  wait_port "$SMB_PORT" "$(smbd_pid)" "$SMB_CONF" smbd "$SMB_LOG"
  mount_smb
  wait_port "$SSH_PORT" "$(sshd_pid)" "$SSHD_CONF" sshd "$SSHD_LOG"
  mount_sshfs
  mount_gvfs_sftp
  write_env
  say "up in $(awk -v a="$started" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }') s: source $ENV_FILE"
}

cmd_down() {
  need_root
  set_paths "${1:-}"
  rm -f "$ENV_FILE" # first, so nothing sees the shares as up while they go
  sshfs_down
  smb_down
  local left
  left=$(mounts_under "$S")
  [[ -z $left ]] || die "still mounted under $S, leaving its files alone: $left"
  rm -rf --one-file-system "$SMB" "$SSH" "$RUNTIME" "$BUS" "$PORTS_FILE"
  say "down: $S is clear"
}

main() {
  local sub=${1:-}
  shift || true
  case $sub in
    up) cmd_up "$@" ;;
    down) cmd_down "$@" ;;
    smb-unmount)
      set_paths "$(state_dir_arg "$@")"
      unmount_smb
      ;;
    smb-mount)
      need_root
      need_tools
      set_paths "$(state_dir_arg "$@")"
      smb_up
      ;;
    sshfs-unmount)
      set_paths "$(state_dir_arg "$@")"
      unmount_sshfs
      ;;
    sshfs-mount)
      need_root
      need_tools
      set_paths "$(state_dir_arg "$@")"
      sshfs_up
      ;;
    *) usage ;;
  esac
}

main "$@"
