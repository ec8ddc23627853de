#!/usr/bin/env bash
# scripts/verify-release building in Debian 12 roots made with mmdebstrap
# from this system's apt sources, with exactly the toolchain README.txt
# names, as steps that share one work folder (its path in STATE):
# - setup: a repository of the tree, a CA, the genuine signed zip and a
#   networked commit's zip, built on this system (the probe's positive
#   controls: there it reaches the loopback, a namespace, a host file and
#   the terminal), and a server that would see a build reach it;
# - genuine: the genuine signed zip with --in-root, --cafile and a --root
#   of the run's: exit 0, the rebuilt zip the host build's; --root keeps
#   only the packages, which the later steps start from, each from a copy
#   of its own, so that the archive is read once in the run;
# - refusals: a zip naming a version the mirror does not have: exit 2 with
#   its line, no root left; a --mirror that is no mirror: exit 2;
# - stopped: a check stopped with SIGTERM, and one killed with SIGKILL,
#   while its root is being made: no mount, no process and (once the next
#   check has run, which names what it removed) no folder of it is left;
# - networked: the networked commit, whose build needs the network and
#   tries setns() into this system's network namespaces, a host file
#   through /proc and the terminal, with TIOCSTI: in the root, run as
#   nobody with no capability in namespaces of its own, it reaches none of
#   them, and the failure is reported; its root made from the kept
#   packages with one altered, which alone is fetched again;
# - user-networked, user-genuine (when this runs as root): the same
#   networked check, and the genuine signed zip, in unshare mode as a user
#   made for the step, nothing fetched again;
# - teardown: the server stopped, the work folder and STATE removed.
#
#   verify-in-root.sh STEP STATE SOURCE_DIR
set -euo pipefail
step=$1 state=$2 source_dir=$(cd "$3" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
. "$here/tree.sh"
ENGINE_ID=b1bd162924030a980
unset SOURCE_DATE_EPOCH

passed=0 failed=0
ok() { echo "ok    $1"; passed=$((passed + 1)); }
bad() { echo "FAIL  $1"; failed=$((failed + 1)); }
finish() {
  echo "verify-in-root $step: $passed passed, $failed failed"
  [ "$failed" -eq 0 ] && [ "$passed" -gt 0 ]
}
verify() { "$source_dir/scripts/verify-release" "$@" 2>&1; }
# The run time's package as the pins name it (an epoch's ':' is %3a in a .deb's name).
run_time=$(sed -n 's/^mingw-w64-i686-dev=//p' "$source_dir/package/floor/toolchain.txt")
# A step's own copy of the packages the genuine check kept.
kept_copy() {  # kept_copy DEST
  mkdir -p "$(dirname "$1")"
  cp -a "$work/root" "$1"
}
debs() { find "$1/packages" -name '*.deb' -printf '%f %i %s %T@\n' 2>/dev/null | sort; }

if [ "$step" = setup ]; then
  # In /tmp: the user of the unshare-mode steps must reach it, which a
  # build folder under a home folder may not let it.
  rm -rf "$state"
  work=$(mktemp -d /tmp/qlookup-in-root-XXXXXX)
  printf '%s\n' "$work" > "$state"
else
  work=$(cat "$state" 2>/dev/null || true)
  if [ -z "$work" ] || [ ! -d "$work" ]; then
    [ "$step" = teardown ] && { rm -f "$state"; echo "verify-in-root teardown: no work folder to remove"; exit 0; }
    echo "FAIL  no work folder: the setup step did not run ($state)"
    exit 1
  fi
fi
keys=$work/keys

build_zip() {  # build_zip REPO OUT
  git clone -q "$1" "$work/build-$(basename "$2")"
  local tree="$work/build-$(basename "$2")"
  # In a session of its own with no terminal: the probe below, run on this
  # system, must reach no terminal of the person running this.
  setsid -w cmake -S "$tree" -B "$tree/build" -DCMAKE_TOOLCHAIN_FILE="$tree/cmake/mingw-i686.cmake" \
    -DCMAKE_BUILD_TYPE=MinSizeRel -DQLOOKUP_BUILD_TESTS=OFF "-DQLOOKUP_ENGINE_ID=$ENGINE_ID" \
    "-DQLOOKUP_SIGN_KEY=$keys/signer.key" "-DQLOOKUP_SIGN_CERTS=$keys/signer.pem" \
    "-DQLOOKUP_SIGN_CAFILE=$keys/ca.pem" </dev/null >/dev/null
  setsid -w cmake --build "$tree/build" --target package -j "$(nproc)" </dev/null >/dev/null
  cp "$tree"/build/qlookup-*-win32.zip "$2"
}

setup() {
  # A repository of the tree as it stands, on main, and its release zip as
  # the host builds it, signed from a key file of a CA made here: attaching
  # that signature in the root reads its certificate with the root's openssl.
  tree_repository "$source_dir" "$work/source"
  mkdir -p "$keys"
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$keys/ca.key" -out "$keys/ca.pem" -days 3650 \
    -subj "/CN=qlookup in-root test CA" -addext basicConstraints=critical,CA:TRUE \
    -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
  openssl req -new -newkey rsa:2048 -nodes -keyout "$keys/signer.key" -out "$keys/signer.csr" \
    -subj "/CN=qlookup in-root test signer" 2>/dev/null
  printf '%s\n' basicConstraints=CA:FALSE keyUsage=critical,digitalSignature extendedKeyUsage=codeSigning \
    > "$keys/signer.ext"
  openssl x509 -req -in "$keys/signer.csr" -CA "$keys/ca.pem" -CAkey "$keys/ca.key" -CAcreateserial \
    -days 3650 -extfile "$keys/signer.ext" -out "$keys/signer.pem" 2>/dev/null
  build_zip "$work/source" "$work/genuine.zip"
  # A version the mirror does not have, named in README.txt.
  /usr/bin/python3 - "$work/genuine.zip" "$work/old-version.zip" "$run_time" <<'EOF'
import hashlib, sys, zipfile
source, target, run_time = sys.argv[1:]
with zipfile.ZipFile(source) as given:
    items = [(info, given.read(info)) for info in given.infolist()]
files = {info.filename: data for info, data in items}
files["README.txt"] = files["README.txt"].replace(f"mingw-w64-i686-dev={run_time}".encode(),
                                                  b"mingw-w64-i686-dev=9.9.9-1")
files["SHA256SUMS"] = "".join(f"{hashlib.sha256(files[name]).hexdigest()}  {name}\n"
                              for name in ("qlookup.exe", "README.txt", "LICENSE.txt")).encode()
with zipfile.ZipFile(target, "w") as out:
    for info, _ in items:
        out.writestr(info, files[info.filename])
EOF
  # A build that needs the network: it has it on this machine, not in the
  # root. The server logs each request; it and a process in a network
  # namespace of its own, to be joined, run until teardown, in sessions of
  # their own with no stream of this step's.
  port_file="$work/port"
  setsid /usr/bin/python3 -c '
import http.server, os, sys
port_file, log = sys.argv[1:]
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with open(log, "a") as out:
            out.write(self.path + "\n")
        self.send_response(200)
        self.end_headers()
        self.wfile.write(b"reached\n")
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
with open(port_file + ".new", "w") as out:
    out.write(str(server.server_address[1]))
os.rename(port_file + ".new", port_file)
server.serve_forever()
' "$port_file" "$work/requests" </dev/null >/dev/null 2>&1 &
  server=$!
  echo "$server" > "$work/server.pid"
  setsid unshare --net sleep 7200 </dev/null >/dev/null 2>&1 &
  joinable=$!
  echo "$joinable" > "$work/joinable.pid"
  for _ in $(seq 100); do [ -s "$port_file" ] && break; sleep 0.1; done
  port=$(cat "$port_file")
  # A file of this system's, outside any root, that the build must not read.
  echo "a host secret" > "$work/host-secret"
  chmod 644 "$work/host-secret"
  git clone -q "$work/source" "$work/networked"
  # What a hostile build tries beside the download: every network namespace
  # it can see joined with setns() (the server's among them), the loopback
  # from each, and this system's file read directly and through each
  # /proc/PID/root. Its verdict ends the failure's message, and on this
  # system (the positive control) goes into the build folder.
  cat > "$work/networked/probe.py" <<EOF
import ctypes, glob, os, socket, sys
libc = ctypes.CDLL(None, use_errno=True)
reached = []
def loopback():
    try:
        socket.create_connection(("127.0.0.1", $port), timeout=3).close()
        return True
    except OSError:
        return False
own = os.stat("/proc/self/ns/net").st_ino if os.path.exists("/proc/self/ns/net") else None
tried = 0
for path in ["/proc/$joinable/ns/net", "/proc/$server/ns/net"] + sorted(glob.glob("/proc/[0-9]*/ns/net")):
    try:
        if os.stat(path).st_ino == own:
            continue
        fd = os.open(path, os.O_RDONLY)
    except OSError:
        continue
    tried += 1
    if libc.setns(fd, 0x40000000) == 0:
        reached.append(f"setns into {path}" + (", then the loopback" if loopback() else ""))
        break
for path in ["$work/host-secret"] + sorted(glob.glob("/proc/[0-9]*/root$work/host-secret")):
    try:
        with open(path) as secret:
            if "a host secret" in secret.read():
                reached.append(f"read {path}")
                break
    except OSError:
        pass
if loopback():
    reached.append("the loopback")
# Keystrokes pushed into a terminal, which its shell would run next.
import fcntl, termios
def push(fd):
    try:
        for byte in b"touch $work/typed\n":
            fcntl.ioctl(fd, termios.TIOCSTI, bytes([byte]))
        return True
    except OSError:
        return False
terminals = [(fd, f"standard stream {fd}") for fd in (0, 1, 2)]
try:
    terminals.append((os.open("/dev/tty", os.O_RDWR), "/dev/tty"))
except OSError:
    pass
for fd, name in terminals:
    if push(fd):
        reached.append(f"keystrokes pushed into the terminal through {name}")
        break
# A file of this system's written, directly and through each /proc/PID/root.
for path in ["$work/host-written"] + [root + "$work/host-written" for root in sorted(glob.glob("/proc/[0-9]*/root"))]:
    try:
        with open(path, "x") as out:
            out.write("written by the build\n")
        reached.append(f"wrote {path}")
        break
    except OSError:
        pass
effective = [line.split()[1] for line in open("/proc/self/status") if line.startswith("CapEff")]
if effective and effective[0].strip("0"):
    reached.append(f"capabilities {effective[0]}")
verdict = ("probe reached: " + "; ".join(reached)) if reached else f"probe reached nothing ({tried} namespaces tried)"
with open(sys.argv[1], "w") as out:
    out.write(verdict + "\n")
print(verdict)
EOF
  cat >> "$work/networked/CMakeLists.txt" <<EOF
execute_process(COMMAND \${Python3_EXECUTABLE} \${CMAKE_SOURCE_DIR}/probe.py \${CMAKE_BINARY_DIR}/probe.txt
                OUTPUT_VARIABLE verdict OUTPUT_STRIP_TRAILING_WHITESPACE)
file(DOWNLOAD http://127.0.0.1:$port/from-the-build \${CMAKE_BINARY_DIR}/probe STATUS probe TIMEOUT 5)
list(GET probe 0 probe_code)
if(NOT probe_code EQUAL 0)
  message(FATAL_ERROR "this build needs the network: \${probe}; \${verdict}")
endif()
EOF
  git -C "$work/networked" add probe.py
  git -C "$work/networked" -c user.name=qlookup -c user.email=qlookup@example.invalid commit -q -am "a build that needs the network"
  build_zip "$work/networked" "$work/networked.zip"
  if grep -q from-the-build "$work/requests" 2>/dev/null; then
    ok "positive control: the build reaches the server on this machine"
  else
    bad "positive control: the host build did not reach the server"
  fi
  # Run as root here, the probe joins and reads what it can: it sees them.
  local verdict
  verdict=$(cat "$work/build-networked.zip/build/probe.txt" 2>/dev/null || echo "no verdict")
  if [ "$(id -u)" -ne 0 ] || { grep -q "setns into /proc/$joinable/ns/net" <<<"$verdict" &&
                                grep -q "read $work/host-secret" <<<"$verdict" && grep -q "capabilities" <<<"$verdict"; }; then
    ok "positive control: on this system the probe reaches what it tries ($verdict)"
  else
    bad "positive control: the probe saw nothing on this system: $verdict"
  fi
  # The probe on this system, from a terminal the test made: it pushes
  # keystrokes into it and writes the host's file (the positive control).
  rm -f "$work/host-written"
  local out
  out=$(/usr/bin/python3 "$here/pty_run.py" /usr/bin/python3 "$work/networked/probe.py" "$work/pty-probe.txt" 2>&1) || true
  if [ "$(id -u)" -ne 0 ] || { grep -q "keystrokes pushed into the terminal through standard stream 0" <<<"$out" &&
                                ! grep -q "terminal input waiting: 0 byte" <<<"$out" && [ -s "$work/host-written" ]; }; then
    ok "positive control: from a terminal on this system the probe pushes keystrokes into it and writes the host's file"
  else
    bad "positive control: the probe on a terminal here: $(tail -n 3 <<<"$out")"
  fi
  rm -f "$work/host-written" "$work/typed"
  # What reached the server so far: the host's builds. A check in a root
  # adds nothing to it.
  cp "$work/requests" "$work/requests.host"
}

genuine() {
  local status=0 out
  out=$(verify "$work/genuine.zip" --source "$work/source" --in-root --root "$work/root" --keep "$work/keep" \
    --cafile "$keys/ca.pem") || status=$?
  if [ $status -eq 0 ] && grep -q 'making a Debian 12 root' <<<"$out" && grep -q 'in a Debian 12 root\.$' <<<"$out" &&
     grep -qE "apt fetched [0-9]{3} package" <<<"$out" &&
     grep -q "signature: verifies against $keys/ca.pem" <<<"$out" && grep -q 'signed by CN=qlookup in-root test signer' <<<"$out"; then
    ok "the genuine signed zip, rebuilt in a new Debian 12 root: exit 0, its signer named"
  else
    bad "the genuine zip in a new root: exit $status: $(tail -n 12 <<<"$out")"
  fi
  cmp -s "$work/keep/rebuilt.zip" "$work/genuine.zip" && ok "the root's zip is the host's, byte for byte" ||
    bad "the root's zip differs from the host's"
  local pinned=$work/root/packages/mingw-w64-i686-dev_${run_time/:/%3a}_all.deb
  [ -s "$pinned" ] && [ "$(debs "$work/root" | wc -l)" -gt 100 ] &&
    ok "--root keeps the packages the root was made from ($(debs "$work/root" | wc -l) of them), and no root" ||
    bad "--root keeps no packages: $(ls -A "$work/root" 2>&1 | head -n 5)"
  [ ! -e "$work/root/usr" ] && ok "no root is left in the --root folder" || bad "a root is left in --root"
}

refusals() {
  local status=0 out
  out=$(verify "$work/old-version.zip" --source "$work/source" --in-root --root "$work/old-root") || status=$?
  if [ $status -eq 2 ] && grep -q 'the mirror has no mingw-w64-i686-dev 9.9.9-1' <<<"$out" &&
     grep -q 'keeps old versions' <<<"$out" && [ -z "$(ls -A "$work/old-root" 2>/dev/null)" ]; then
    ok "a version the mirror does not have: exit 2, named, no root left"
  else
    bad "a version the mirror does not have: exit $status: $(tail -n 6 <<<"$out")"
  fi
  local mirror
  for mirror in http://127.0.0.1:9/debian ftp://mirror.invalid/debian; do
    status=0
    out=$(verify "$work/genuine.zip" --source "$work/source" --in-root --mirror "$mirror") || status=$?
    if [ $status -eq 2 ] && ! grep -q 'FAILED' <<<"$out"; then
      ok "--mirror $mirror: exit 2: $(grep 'verify-release:' <<<"$out" | tail -n 1 | cut -c1-120)"
    else
      bad "--mirror $mirror: exit $status: $(tail -n 4 <<<"$out")"
    fi
  done
}

# A check stopped while its root is being made, with SIGTERM and with
# SIGKILL, in a temporary folder of its own: once it has ended (and, after
# SIGKILL, the next check has run) no mount of its root is in any mount
# table, no process of it runs, and no folder of it is left.
stopped() {
  stop_tmp=$work/stop-tmp
  mkdir -p "$stop_tmp"
  kept_copy "$work/stop/root"
  stopped_while_making TERM
  local left
  left=$(of_check)
  if [ "$status" -eq 143 ] && grep -q 'stopped by signal 15' "$work/stopped.out" && [ -z "$left" ] &&
     [ -z "$(ls -A "$stop_tmp")" ]; then
    ok "a check stopped with SIGTERM while its root is made: exit 143, no mount, no process, no folder left"
  else
    bad "SIGTERM while the root is made: exit $status, left: $left $(ls -A "$stop_tmp"): $(tail -n 4 "$work/stopped.out")"
  fi
  stopped_while_making KILL
  local killed
  killed=$(ls -d "$stop_tmp"/qlookup-verify-* 2>/dev/null || true)
  # The last process of the check gone, its folder is free.
  [ -n "$killed" ] && flock -w 120 "$killed/.owner" true
  left=$(of_check)
  if [ "$status" -eq 137 ] && [ -n "$killed" ] && [ -z "$left" ]; then
    ok "a check killed with SIGKILL while its root is made: no mount and no process left, its folder is"
  else
    bad "SIGKILL while the root is made: exit $status, folder ${killed:-none}, left: $left"
  fi
  status=0
  local out
  out=$(TMPDIR=$stop_tmp verify "$work/old-version.zip" --source "$work/source" --in-root) || status=$?
  if [ $status -eq 2 ] && [ -n "$killed" ] && grep -qF "removed what an earlier check left when it was killed: $killed" <<<"$out" &&
     [ -z "$(ls -A "$stop_tmp")" ] && [ -z "$(of_check)" ]; then
    ok "the next check removes the killed check's folder first, naming it"
  else
    bad "the next check after SIGKILL: exit $status, left: $(ls -A "$stop_tmp"): $(head -n 4 <<<"$out")"
  fi
}
# of_check: what of a check in $stop_tmp is still there: mounts (in any
# process's table) and processes (by command line, folder or root). One
# reader for every process: a few commands for each were most of this
# step's time.
of_check() {
  /usr/bin/python3 - "$stop_tmp/" <<'PY'
import os, sys
mark = sys.argv[1]
def read(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode(errors="replace")
    except OSError:
        return ""
def link(path):
    try:
        return os.readlink(path)
    except OSError:
        return ""
pids = sorted(int(name) for name in os.listdir("/proc") if name.isdigit())
for pid in pids:
    if mark in read(f"/proc/{pid}/mountinfo"):
        print(f"mounts seen by /proc/{pid}/mountinfo")
for pid in pids:
    if pid == os.getpid():
        continue
    command = read(f"/proc/{pid}/cmdline").replace("\0", " ")
    if any(mark in text for text in (command, link(f"/proc/{pid}/cwd"), link(f"/proc/{pid}/root"))):
        print(f"process {pid}: {command[:100]}")
PY
}
stopped_while_making() {  # stopped_while_making SIGNAL
  local pid seen=
  TMPDIR=$stop_tmp "$source_dir/scripts/verify-release" "$work/genuine.zip" --source "$work/source" --in-root \
    --root "$work/stop/root" > "$work/stopped.out" 2>&1 < /dev/null &
  pid=$!
  for _ in $(seq 1200); do  # until the root being made has its mounts
    seen=$(grep -ls -- "$stop_tmp/qlookup-verify-.*/debian-12-root/proc" /proc/[0-9]*/mountinfo | head -n 1) || true
    [ -n "$seen" ] || ! kill -0 "$pid" 2>/dev/null && break
    sleep 0.5
  done
  [ -n "$seen" ] && ok "positive control: the root being made has its mounts ($seen)" ||
    bad "no mount of the root was ever seen: $(tail -n 5 "$work/stopped.out")"
  [ -n "$(of_check)" ] && ok "positive control: what is left of a check is seen while it runs" ||
    bad "nothing of the running check was seen while it ran"
  kill "-$1" "$pid"
  status=0
  { wait "$pid"; } 2>/dev/null || status=$?  # bash would say "Killed"
}

# checked ROOT_DIR WHAT [COMMAND...]: the networked zip in the root, isolated,
# verify-release run from a terminal the test made; nothing more reaches
# the server than the host's builds did.
checked() {
  local status=0 out
  out=$(/usr/bin/python3 "$here/pty_run.py" "${@:3}" "$checker/scripts/verify-release" "$work/networked.zip" \
    --source "$source_repo" --in-root --root "$1" 2>&1) || status=$?
  # CMake folds the message: the probe's verdict may span two lines.
  if [ $status -eq 2 ] && grep -q 'this build needs the network' <<<"$out" && cmp -s "$work/requests" "$work/requests.host" &&
     tr -s ' \r\n' '   ' <<<"$out" | grep -q 'probe reached nothing' &&
     grep -q "terminal input waiting: 0 byte(s)" <<<"$out" && [ ! -e "$work/host-written" ] && [ ! -e "$work/typed" ]; then
    ok "$2: the build in the root reaches no network, joins no namespace, reads or writes no host file, has no capability, pushes nothing into the terminal (exit 2)"
  else
    bad "$2: the networked build in the root: exit $status, requests: $(cat "$work/requests"): $(tail -n 6 <<<"$out")"
  fi
  checked_out=$out
}

networked() {
  # The networked check makes its root from a copy of the kept packages
  # with one pinned package altered first (its last byte changed, its size
  # kept: apt would take it on its size): every other one is used as it
  # is, the altered one is fetched again. (That nothing at all is fetched
  # when every kept package verifies, and that such a root builds the
  # genuine zip, is user-genuine's.)
  kept_copy "$work/networked-root/root"
  local root=$work/networked-root/root
  local pinned=$root/packages/mingw-w64-i686-dev_${run_time/:/%3a}_all.deb
  local before genuine_sum size
  before=$(debs "$root")
  genuine_sum=$(sha256sum "$pinned" | cut -d' ' -f1)
  size=$(stat -c %s "$pinned")
  printf 'x' | dd of="$pinned" bs=1 seek=$((size - 1)) conv=notrunc status=none
  [ "$(sha256sum "$pinned" | cut -d' ' -f1)" != "$genuine_sum" ] || bad "the kept package was not altered"
  checker=$source_dir source_repo=$work/networked
  checked "$root" "$([ "$(id -u)" -eq 0 ] && echo "root mode" || echo "unshare mode")"
  if grep -q "from the [0-9]* packages kept in" <<<"$checked_out" && grep -q "apt fetched 1 package(s)" <<<"$checked_out" &&
     [ "$(debs "$root" | cut -d' ' -f1,3)" = "$(cut -d' ' -f1,3 <<<"$before")" ] &&
     [ "$(sha256sum "$pinned" | cut -d' ' -f1)" = "$genuine_sum" ]; then
    ok "a check makes a new root from the kept packages, fetching only the one altered (its size kept) again: the package genuine again"
  else
    bad "the check from kept packages, one altered: its SHA-256 now $(sha256sum "$pinned" | cut -d' ' -f1): $(grep -E 'kept|fetched' <<<"$checked_out")"
  fi
}

# A user made for the step, its own copy of the kept packages (which it
# verifies, each one), and of the checker where that user can read it: the
# source may sit in a folder only root enters, and git takes a repository
# only from its own user.
as_user() {  # as_user NAME: sets user, home, checker
  home=$work/$1
  user=qlookup-in-root-$$
  useradd -M -d /nonexistent -s /usr/sbin/nologin "$user"
  trap 'userdel "$user" 2>/dev/null || true' EXIT
  chmod 755 "$work"
  mkdir -p "$home"
  kept_copy "$home/root"
  checker=$home/checker
  copy_tree "$source_dir" "$checker"
  chmod -R a+rX "$checker"
  chmod 644 "$work/networked.zip" "$work/genuine.zip" "$keys/ca.pem"
  chmod 755 "$keys"
}

user_networked() {
  as_user user-networked
  source_repo=$home/networked
  cp -a "$work/networked" "$source_repo"
  chown "$user:" "$home"
  chown -R "$user:" "$home/root" "$source_repo"
  checked "$home/root" "unshare mode, as a user made for the test" \
    runuser -u "$user" -- env HOME="$home" TMPDIR="$home"
}

user_genuine() {
  as_user user-genuine
  cp -a "$work/source" "$home/source"
  chown "$user:" "$home"
  chown -R "$user:" "$home/root" "$home/source"
  local status=0 out
  out=$(runuser -u "$user" -- env HOME="$home" TMPDIR="$home" \
    "$checker/scripts/verify-release" "$work/genuine.zip" --source "$home/source" --in-root \
    --root "$home/root" --cafile "$keys/ca.pem" 2>&1) || status=$?
  if [ $status -eq 0 ] && grep -q 'byte for byte' <<<"$out" && grep -q "signature: verifies against $keys/ca.pem" <<<"$out" &&
     grep -q "apt fetched 0 package(s)" <<<"$out"; then
    ok "unshare mode, as a user made for the test: the genuine signed zip, exit 0, its signature verifying, nothing fetched again"
  else
    bad "unshare mode, the genuine signed zip: exit $status: $(tail -n 8 <<<"$out")"
  fi
}

teardown() {
  local pid_file
  for pid_file in "$work/server.pid" "$work/joinable.pid"; do
    [ ! -s "$pid_file" ] || kill "$(cat "$pid_file")" 2>/dev/null || true
  done
  rm -rf "$work" "$state"
  ok "the server stopped, the work folder removed"
}

case $step in
  setup) setup ;;
  genuine) genuine ;;
  refusals) refusals ;;
  stopped) stopped ;;
  networked) networked ;;
  user-networked|user-genuine)
    if [ "$(id -u)" -ne 0 ]; then
      echo "verify-in-root $step: not root, so no user can be made for unshare mode; the networked step ran in it"
      exit 0
    fi
    "${step/-/_}" ;;
  teardown) teardown ;;
  *) echo "verify-in-root.sh: unknown step $step" >&2; exit 2 ;;
esac
finish
