#!/usr/bin/env bash
# scripts/verify-release building in a Debian 12 root made with mmdebstrap
# from this system's apt sources, with exactly the toolchain README.txt
# names:
# - the genuine signed zip with --in-root, --cafile and a --root of the test's: exit 0, the
#   rebuilt zip the host build's; a second check reuses the root (its
#   output and its marker say so);
# - a zip naming a version the mirror does not have: exit 2 with its line,
#   no root left; a --mirror that is no mirror: exit 2;
# - a commit whose build needs the network: in the root it cannot reach a
#   server on this machine's loopback, and the failure is reported.
#
#   verify-in-root.sh SOURCE_DIR
set -euo pipefail
source_dir=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
. "$here/tree.sh"
ENGINE_ID=b1bd162924030a980
work=$(mktemp -d /tmp/qlookup-in-root-XXXXXX)
server=
cleanup() {
  [ -z "$server" ] || kill "$server" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
unset SOURCE_DATE_EPOCH

passed=0 failed=0
ok() { echo "ok    $1"; passed=$((passed + 1)); }
bad() { echo "FAIL  $1"; failed=$((failed + 1)); }

# A repository of the tree as it stands, on main, and its release zip as
# the host builds it, signed from a key file of a CA made here: attaching
# that signature in the root reads its certificate with the root's openssl.
tree_repository "$source_dir" "$work/source"
keys=$work/keys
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
build_zip() {  # build_zip REPO OUT
  git clone -q "$1" "$work/build-$(basename "$2")"
  local tree="$work/build-$(basename "$2")"
  cmake -S "$tree" -B "$tree/build" -DCMAKE_TOOLCHAIN_FILE="$tree/cmake/mingw-i686.cmake" \
    -DCMAKE_BUILD_TYPE=MinSizeRel -DQLOOKUP_BUILD_TESTS=OFF "-DQLOOKUP_ENGINE_ID=$ENGINE_ID" \
    "-DQLOOKUP_SIGN_KEY=$keys/signer.key" "-DQLOOKUP_SIGN_CERTS=$keys/signer.pem" \
    "-DQLOOKUP_SIGN_CAFILE=$keys/ca.pem" >/dev/null
  cmake --build "$tree/build" --target package -j "$(nproc)" >/dev/null
  cp "$tree"/build/qlookup-*-win32.zip "$2"
}
build_zip "$work/source" "$work/genuine.zip"
verify() { "$source_dir/scripts/verify-release" "$@" 2>&1; }

status=0
out=$(verify "$work/genuine.zip" --source "$work/source" --in-root --root "$work/root" --keep "$work/keep" \
  --cafile "$keys/ca.pem") || status=$?
if [ $status -eq 0 ] && grep -q 'making a Debian 12 root' <<<"$out" && grep -q 'in a Debian 12 root\.$' <<<"$out" &&
   grep -q "signature: verifies against $keys/ca.pem" <<<"$out" && grep -q 'signed by CN=qlookup in-root test signer' <<<"$out"; then
  ok "the genuine signed zip, rebuilt in a new Debian 12 root: exit 0, its signer named"
else
  bad "the genuine zip in a new root: exit $status: $(tail -n 12 <<<"$out")"
fi
cmp -s "$work/keep/rebuilt.zip" "$work/genuine.zip" && ok "the root's zip is the host's, byte for byte" ||
  bad "the root's zip differs from the host's"
grep -qx 'mingw-w64-i686-dev=10.0.0-3' "$work/root/.qlookup-root" 2>/dev/null &&
  ok "the root's marker names its toolchain" || bad "the root has no marker naming its toolchain"
stamp=$(stat -c %Y "$work/root/.qlookup-root" 2>/dev/null || echo none)
status=0
out=$(verify "$work/genuine.zip" --source "$work/source" --in-root --root "$work/root") || status=$?
if [ $status -eq 0 ] && grep -q 'root kept in' <<<"$out" && ! grep -q 'making a Debian 12 root' <<<"$out" &&
   [ "$(stat -c %Y "$work/root/.qlookup-root")" = "$stamp" ]; then
  ok "a second check reuses the kept root: exit 0, the same marker"
else
  bad "the second check: exit $status: $(tail -n 8 <<<"$out")"
fi

# A version the mirror does not have, named in README.txt.
/usr/bin/python3 - "$work/genuine.zip" "$work/old-version.zip" <<'EOF'
import hashlib, sys, zipfile
source, target = sys.argv[1:]
with zipfile.ZipFile(source) as given:
    items = [(info, given.read(info)) for info in given.infolist()]
files = {info.filename: data for info, data in items}
files["README.txt"] = files["README.txt"].replace(b"mingw-w64-i686-dev=10.0.0-3", b"mingw-w64-i686-dev=9.9.9-1")
files["SHA256SUMS"] = "".join(f"{hashlib.sha256(files[name]).hexdigest()}  {name}\n"
                              for name in ("qlookup.exe", "README.txt", "LICENSE.txt")).encode()
with zipfile.ZipFile(target, "w") as out:
    for info, _ in items:
        out.writestr(info, files[info.filename])
EOF
status=0
out=$(verify "$work/old-version.zip" --source "$work/source" --in-root --root "$work/old-root") || status=$?
if [ $status -eq 2 ] && grep -q 'the mirror has no mingw-w64-i686-dev 9.9.9-1' <<<"$out" &&
   grep -q 'keeps old versions' <<<"$out" && [ -z "$(ls -A "$work/old-root" 2>/dev/null)" ]; then
  ok "a version the mirror does not have: exit 2, named, no root left"
else
  bad "a version the mirror does not have: exit $status: $(tail -n 6 <<<"$out")"
fi
for mirror in http://127.0.0.1:9/debian ftp://mirror.invalid/debian; do
  status=0
  out=$(verify "$work/genuine.zip" --source "$work/source" --in-root --mirror "$mirror") || status=$?
  if [ $status -eq 2 ] && ! grep -q 'FAILED' <<<"$out"; then
    ok "--mirror $mirror: exit 2: $(grep 'verify-release:' <<<"$out" | tail -n 1 | cut -c1-120)"
  else
    bad "--mirror $mirror: exit $status: $(tail -n 4 <<<"$out")"
  fi
done

# A build that needs the network: it has it on this machine, not in the root.
port_file="$work/port"
/usr/bin/python3 - "$port_file" "$work/requests" <<'EOF' &
import http.server, sys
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
import os
os.rename(port_file + ".new", port_file)
server.timeout = 1
for _ in range(600):
    server.handle_request()
EOF
server=$!
for _ in $(seq 50); do [ -s "$port_file" ] && break; sleep 0.1; done
port=$(cat "$port_file")
git clone -q "$work/source" "$work/networked"
cat >> "$work/networked/CMakeLists.txt" <<EOF
file(DOWNLOAD http://127.0.0.1:$port/from-the-build \${CMAKE_BINARY_DIR}/probe STATUS probe TIMEOUT 5)
list(GET probe 0 probe_code)
if(NOT probe_code EQUAL 0)
  message(FATAL_ERROR "this build needs the network: \${probe}")
endif()
EOF
git -C "$work/networked" -c user.name=qlookup -c user.email=qlookup@example.invalid commit -q -am "a build that needs the network"
build_zip "$work/networked" "$work/networked.zip"
if grep -q from-the-build "$work/requests" 2>/dev/null; then
  ok "positive control: the build reaches the server on this machine"
else
  bad "positive control: the host build did not reach the server"
fi
: > "$work/requests"
status=0
out=$(verify "$work/networked.zip" --source "$work/networked" --in-root --root "$work/root") || status=$?
if [ $status -eq 2 ] && grep -q 'this build needs the network' <<<"$out" && [ ! -s "$work/requests" ]; then
  ok "in the root the build reaches nothing, and its failure is reported (exit 2)"
else
  bad "the networked build in the root: exit $status, requests: $(cat "$work/requests"): $(tail -n 6 <<<"$out")"
fi

echo "verify-in-root: $passed passed, $failed failed"
[ "$failed" -eq 0 ] && [ "$passed" -gt 0 ]
