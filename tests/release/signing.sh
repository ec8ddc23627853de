#!/usr/bin/env bash
# The signed release, from keys made here and never kept: a test CA, a
# code-signing certificate whose key is on a SoftHSM2 token and in key
# files, a timestamp server on the loopback with its own test certificate,
# and the bad inputs. It signs with the osslsigncode first on PATH; with
# QLOOKUP_EXPECT_OSSLSIGNCODE=X.Y set, setup fails unless that is version X.Y.
#
#   signing.sh setup    WORK SOURCE_DIR   keys, token, a clone of SOURCE_DIR built
#   signing.sh package  WORK SOURCE_DIR   signed and unsigned zips, and what they hold
#   signing.sh refusals WORK              every bad input: its message, and no zip
#   signing.sh verify-refusals WORK SOURCE_DIR   scripts/verify-release on zips it refuses unbuilt
#   signing.sh verify-release WORK SOURCE_DIR   scripts/verify-release on the genuine zips
#                                         and on altered ones it must rebuild to judge
#   signing.sh release  WORK              scripts/release, signed: the set, verified, tagged
#   signing.sh windows  WORK BUILD_DIR    WinVerifyTrust and the e2e table under wine
#   signing.sh docs     WORK SOURCE_DIR   the worked example of docs/release.md, as printed
#   signing.sh teardown WORK          the timestamp server stopped, WORK removed
#
# The zips are built from a clone of SOURCE_DIR, so README.txt names a commit
# that scripts/verify-release can rebuild: what is tested is what is committed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
command=$1 work=$2
shift 2

# Debian's python3, which has the modules these helpers use; not the first
# python3 on PATH.
debian_python=${QLOOKUP_DEBIAN_PYTHON:-/usr/bin/python3}
PIN=7391-qlookup-test-pin
ENGINE_ID=008945028460834109019:kn_kwux2xms
HOST=www.google.com
TOKEN_KEY="pkcs11:token=qlookup-test;object=signer;type=private"

passed=0 failed=0
ok() { echo "ok    $1"; passed=$((passed + 1)); }
bad() { echo "FAIL  $1"; failed=$((failed + 1)); }
check() { if eval "$2"; then ok "$1"; else bad "$1"; fi; }
finish() {
  echo "$command: $passed passed, $failed failed"
  [ "$failed" -eq 0 ] && [ "$passed" -gt 0 ]
}

softhsm_module() {
  for module in /usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so /usr/lib/softhsm/libsofthsm2.so; do
    [ -f "$module" ] && { echo "$module"; return; }
  done
  echo "signing.sh: SoftHSM2's module is not installed (scripts/install-deps)" >&2
  return 1
}

# A certificate from the test CA: name, subject, extensions, start, end.
issue() {
  local name=$1 subject=$2 extensions=$3 start=$4 end=$5
  openssl req -new -key "$work/keys/$name.key" -subj "$subject" -out "$work/keys/$name.csr" 2>/dev/null
  printf '%b\n' "$extensions" > "$work/keys/$name.ext"
  openssl ca -batch -config "$work/keys/ca.cnf" -in "$work/keys/$name.csr" -out "$work/keys/$name.pem" \
    -startdate "$start" -enddate "$end" -extfile "$work/keys/$name.ext" -notext >/dev/null 2>&1
}

build_dir() { echo "$work/qlookup/build/win32"; }

# Configures the clone's build with these signing settings (and only them).
configure() {
  cmake -S "$work/qlookup" -B "$(build_dir)" -DQLOOKUP_SIGN_KEY= -DQLOOKUP_SIGN_PKCS11_MODULE= \
    -DQLOOKUP_SIGN_CERTS= -DQLOOKUP_SIGN_CAFILE= -DQLOOKUP_SIGN_TIMESTAMP_URL= \
    "-DQLOOKUP_OSSLSIGNCODE=$work/osslsigncode" "$@" >/dev/null
}

# The loopback timestamp server's address, as a user sets a real one.
timestamp_url() { echo "-DQLOOKUP_SIGN_TIMESTAMP_URL=$(cat "$work/tsa/url")"; }

# Builds the package with the PIN in the environment; the output goes to LOG.
package() {
  local log=$1 pin=${2-$PIN}
  QLOOKUP_SIGN_PIN=$pin SOFTHSM2_CONF="$work/softhsm2.conf" \
    cmake --build "$(build_dir)" --target package --verbose >"$log" 2>&1
}

zip_path() { echo "$(build_dir)/qlookup-1.0.0-win32.zip"; }

case $command in
  setup)
    source_dir=$(cd "$1" && pwd)
    [ ! -d "$work/tsa" ] || "$debian_python" "$here/tsa_server.py" stop "$work/tsa"
    rm -rf "$work"
    mkdir -p "$work/keys/ca" "$work/tokens"
    said=$(osslsigncode --version 2>&1 | head -n 1)
    echo "signing with $(command -v osslsigncode): $said"
    if [ -n "${QLOOKUP_EXPECT_OSSLSIGNCODE:-}" ] && [ "${said#osslsigncode "$QLOOKUP_EXPECT_OSSLSIGNCODE",}" = "$said" ]; then
      echo "signing.sh: this run is for osslsigncode $QLOOKUP_EXPECT_OSSLSIGNCODE, but PATH gives \"$said\"" >&2
      exit 1
    fi
    keys=$work/keys
    # The CA, and every certificate valid from 2020: a timestamp is checked
    # at its own time, the release's, which is the last commit's.
    : > "$keys/ca/index.txt"
    echo 1000 > "$keys/ca/serial"
    printf '[ca]\ndefault_ca=test\n[test]\ndir=%s\ndatabase=$dir/index.txt\nserial=$dir/serial\nnew_certs_dir=$dir\ncertificate=%s\nprivate_key=%s\ndefault_md=sha256\npolicy=anything\nunique_subject=no\ncopy_extensions=none\n[anything]\ncommonName=supplied\norganizationName=optional\n' \
      "$keys/ca" "$keys/ca.pem" "$keys/ca.key" > "$keys/ca.cnf"
    for key in ca other-ca signer tsa other; do
      openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$keys/$key.key" 2>/dev/null
    done
    authority='basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\nsubjectKeyIdentifier=hash'
    for ca in ca other-ca; do
      openssl req -new -key "$keys/$ca.key" -subj "/CN=qlookup test $ca" -out "$keys/$ca.csr" 2>/dev/null
      printf '%b\n' "$authority" > "$keys/$ca.ext"
      openssl ca -batch -config "$keys/ca.cnf" -selfsign -keyfile "$keys/$ca.key" -in "$keys/$ca.csr" \
        -out "$keys/$ca.pem" -startdate 20200101000000Z -enddate 20400101000000Z \
        -extfile "$keys/$ca.ext" -notext >/dev/null 2>&1
    done
    signing='basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning'
    subject="/CN=Quorvane Central test signer/O=Quorvane Central"
    issue signer "$subject" "$signing" 20200101000000Z 20400101000000Z
    issue tsa "/CN=qlookup test TSA" \
      'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=critical,timeStamping' \
      20200101000000Z 20400101000000Z
    # The same key with a certificate that is not for code signing, and
    # one that has expired.
    cp "$keys/signer.key" "$keys/server.key"
    issue server "$subject" 'basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth' 20200101000000Z 20400101000000Z
    cp "$keys/signer.key" "$keys/expired.key"
    issue expired "$subject" "$signing" 20200101000000Z 20210101000000Z
    # A good code-signing certificate, but for another key than the token's.
    issue other "/CN=Another test signer" "$signing" 20200101000000Z 20400101000000Z
    for name in signer tsa server expired other; do cat "$keys/$name.pem" "$keys/ca.pem" > "$keys/$name-chain.pem"; done
    # The key file forms: PEM with the PIN as its password, PKCS#12, and
    # the PEM that "openssl pkcs12 -nocerts" writes, "Bag Attributes" first.
    openssl pkey -in "$keys/signer.key" -aes256 -passout "pass:$PIN" -out "$keys/signer-encrypted.key"
    openssl pkcs12 -export -inkey "$keys/signer.key" -in "$keys/signer.pem" -certfile "$keys/ca.pem" \
      -passout "pass:$PIN" -out "$keys/signer.p12"
    openssl pkcs12 -in "$keys/signer.p12" -nocerts -passin "pass:$PIN" -passout "pass:$PIN" \
      -out "$keys/signer-bag.key"
    head -n 1 "$keys/signer-bag.key" | grep -q '^Bag Attributes' || {
      echo "signing.sh: openssl pkcs12 -nocerts wrote no Bag Attributes" >&2; exit 1; }
    # An osslsigncode older than any that works.
    printf '#!/bin/sh\necho "osslsigncode 2.4, using:"\n' > "$keys/osslsigncode-2.4"
    chmod +x "$keys/osslsigncode-2.4"
    printf 'this is no shared library\n' > "$keys/broken-module.so"
    # The token.
    printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' "$work/tokens" \
      > "$work/softhsm2.conf"
    export SOFTHSM2_CONF="$work/softhsm2.conf"
    softhsm2-util --init-token --free --label qlookup-test --pin "$PIN" --so-pin 5678-so-pin >/dev/null
    openssl pkcs8 -topk8 -nocrypt -in "$keys/signer.key" -out "$work/signer.p8"
    softhsm2-util --import "$work/signer.p8" --token qlookup-test --label signer --id 01 --pin "$PIN" >/dev/null
    rm -f "$work/signer.p8"
    # A signer that records the command line it was started with.
    { echo '#!/bin/bash'
      printf 'printf "%%s\\n" "$*" >> %q\n' "$work/signer-command-lines.log"
      printf 'exec %q "$@"\n' "$(command -v osslsigncode)"; } > "$work/osslsigncode"
    chmod +x "$work/osslsigncode"
    # The timestamp server, until teardown.
    "$debian_python" "$here/tsa_server.py" start "$work/tsa" "$keys/tsa.pem" "$keys/tsa.key" "$keys/ca.pem"
    git clone -q "$source_dir" "$work/qlookup"
    # verify-release builds what main holds: the clone's commit is on main,
    # whatever branch the source is on.
    git -C "$work/qlookup" checkout -q -B main
    cmake -S "$work/qlookup" -B "$(build_dir)" -DCMAKE_TOOLCHAIN_FILE="$work/qlookup/cmake/mingw-i686.cmake" \
      -DCMAKE_BUILD_TYPE=MinSizeRel -DQLOOKUP_BUILD_TESTS=OFF "-DQLOOKUP_ENGINE_ID=$ENGINE_ID" \
      "-DQLOOKUP_OSSLSIGNCODE=$work/osslsigncode" >/dev/null
    cmake --build "$(build_dir)" --target qlookup -j "$(nproc)" >/dev/null
    echo "signing set up in $work: keys, a SoftHSM2 token, commit $(git -C "$work/qlookup" rev-parse HEAD)"
    ;;

  package)
    source_dir=$(cd "$1" && pwd)
    keys=$work/keys
    module=$(softhsm_module)
    unsigned="$(build_dir)/qlookup.exe"
    mkdir -p "$work/zips"
    readme() { unzip -p "$1" README.txt | tr -d '\r'; }
    exe_of() { unzip -p "$1" qlookup.exe > "$2"; }
    signer_sha256=$(openssl x509 -in "$keys/signer.pem" -noout -fingerprint -sha256 | cut -d= -f2 | tr -d :)
    signer_subject=$(openssl x509 -in "$keys/signer.pem" -noout -subject -nameopt RFC2253 | sed 's/^subject=//')
    # -ignore-cdp (no CRL from the network) came with osslsigncode 2.8.
    ignore_cdp=()
    osslsigncode -h 2>&1 | grep -q -- -ignore-cdp && ignore_cdp=(-ignore-cdp)
    verify_signed() {  # zip, what
      exe_of "$1" "$work/check.exe"
      osslsigncode verify -in "$work/check.exe" -CAfile "$keys/ca.pem" -TSA-CAfile "$keys/ca.pem" \
        "${ignore_cdp[@]}" > "$work/verify.log" 2>&1
    }

    # From the token, timestamped.
    : > "$work/signer-command-lines.log"
    configure "-DQLOOKUP_SIGN_KEY=$TOKEN_KEY" "-DQLOOKUP_SIGN_PKCS11_MODULE=$module" \
      "-DQLOOKUP_SIGN_CERTS=$keys/signer-chain.pem" "-DQLOOKUP_SIGN_CAFILE=$keys/ca.pem" "$(timestamp_url)"
    check "token: the package is made" "package '$work/token.log'"
    cp "$(zip_path)" "$work/zips/token-timestamped.zip"
    check "token: the signature verifies against the test CA" \
      "verify_signed '$work/zips/token-timestamped.zip' && grep -q 'Signature verification: ok' '$work/verify.log'"
    check "token: it is timestamped, and the timestamp verifies" \
      "grep -q 'Timestamp Server Signature verification: ok' '$work/verify.log'"
    check "token: README.txt names the signer and the certificate's SHA-256" \
      "readme '$work/zips/token-timestamped.zip' | grep -qxF 'qlookup.exe is signed by: $signer_subject' && readme '$work/zips/token-timestamped.zip' | grep -qF '$signer_sha256'"
    check "README.txt shows the engine id with its colon, and the commit" \
      "readme '$work/zips/token-timestamped.zip' | grep -qxF 'This copy searches with the custom-search engine $ENGINE_ID on $HOST.' && readme '$work/zips/token-timestamped.zip' | grep -qxF \"It was built from commit \$(git -C '$work/qlookup' rev-parse HEAD)\""
    # The secret: not in the cache, the verbose build log, the zip, or the
    # command line the signer got (which must exist: it did sign).
    check "the PIN is in neither the cache nor the verbose build log" \
      "! grep -qF '$PIN' '$(build_dir)/CMakeCache.txt' && ! grep -qF '$PIN' '$work/token.log' && grep -q make_zip.py '$work/token.log'"
    check "the PIN is not on the signer's command line, which reads it from standard input" \
      "grep -q -- '-readpass /dev/stdin' '$work/signer-command-lines.log' && ! grep -qF '$PIN' '$work/signer-command-lines.log'"
    check "the PIN is not in the zip" "! unzip -p '$work/zips/token-timestamped.zip' | grep -qaF '$PIN'"
    check "remove-signature gives the unsigned build's bytes" \
      "exe_of '$work/zips/token-timestamped.zip' '$work/signed.exe' && osslsigncode remove-signature -in '$work/signed.exe' -out '$work/removed.exe' >/dev/null && cmp -s '$work/removed.exe' '$unsigned'"
    check "the PE checks pass on the signed file" \
      "$debian_python '$source_dir/tests/pe/check_exe.py' image '$work/signed.exe' --machine i386 >/dev/null && $debian_python '$source_dir/tests/pe/check_exe.py' hardening '$work/signed.exe' --machine i386 >/dev/null && $debian_python '$source_dir/tests/pe/check_exe.py' resources '$work/signed.exe' --source-dir '$source_dir' >/dev/null"
    check "the certificate table (with its directory entry and the checksum) is the only difference" \
      "$debian_python '$here/signature_only.py' '$unsigned' '$work/signed.exe'"

    # From the token without a timestamp: the same bytes each time. A
    # timestamp never is: its authority puts a random serial number (and
    # osslsigncode a random nonce) into it.
    configure "-DQLOOKUP_SIGN_KEY=$TOKEN_KEY" "-DQLOOKUP_SIGN_PKCS11_MODULE=$module" \
      "-DQLOOKUP_SIGN_CERTS=$keys/signer-chain.pem" "-DQLOOKUP_SIGN_CAFILE=$keys/ca.pem"
    package "$work/plain1.log" && cp "$(zip_path)" "$work/zips/token.zip"
    check "token, no timestamp: the build says the signature ends with the certificate" \
      "grep -q 'signature ends with the certificate' '$work/plain1.log'"
    check "token, no timestamp: two signed packages of one build are the same bytes" \
      "package '$work/plain2.log' && cmp -s '$(zip_path)' '$work/zips/token.zip'"
    check "token, no timestamp: the signature verifies" \
      "verify_signed '$work/zips/token.zip' && grep -q 'Signature verification: ok' '$work/verify.log'"

    # From key files: PEM with a password, PKCS#12, PEM after Bag Attributes.
    for form in signer-encrypted.key signer.p12 signer-bag.key; do
      configure "-DQLOOKUP_SIGN_KEY=$keys/$form" "-DQLOOKUP_SIGN_CERTS=$keys/signer-chain.pem" \
        "-DQLOOKUP_SIGN_CAFILE=$keys/ca.pem" "$(timestamp_url)"
      check "key file $form: signed, timestamped, verifies, names the signer" \
        "package '$work/$form.log' && verify_signed '$(zip_path)' && grep -q 'Signature verification: ok' '$work/verify.log' && grep -q 'Timestamp Server Signature verification: ok' '$work/verify.log' && readme '$(zip_path)' | grep -qF '$signer_sha256'"
    done

    # Unsigned, as before.
    configure
    check "unsigned: packed, and README.txt says it is not signed" \
      "package '$work/unsigned.log' && readme '$(zip_path)' | grep -q '^qlookup.exe is not signed' && exe_of '$(zip_path)' '$work/check.exe' && cmp -s '$work/check.exe' '$unsigned'"
    cp "$(zip_path)" "$work/zips/unsigned.zip"
    finish
    ;;

  refusals)
    keys=$work/keys
    module=$(softhsm_module)
    token=("-DQLOOKUP_SIGN_KEY=$TOKEN_KEY" "-DQLOOKUP_SIGN_PKCS11_MODULE=$module"
           "-DQLOOKUP_SIGN_CAFILE=$keys/ca.pem")
    # name | PIN | expected words | settings
    refuse() {
      local what=$1 pin=$2 words=$3
      shift 3
      configure "$@"
      echo "a zip from an earlier build" > "$(zip_path)"
      echo "half a zip" > "$(zip_path).partial"
      if package "$work/refusal.log" "$pin"; then
        bad "$what: the package was made"
      elif ! grep -qF "$words" "$work/refusal.log"; then
        bad "$what: the message does not say \"$words\""
        sed 's/^/        /' "$work/refusal.log" | tail -n 8
      elif [ -e "$(zip_path)" ] || [ -e "$(zip_path).partial" ]; then
        bad "$what: a zip was left"
      elif grep -qF "$PIN" "$work/refusal.log"; then
        bad "$what: the PIN is in the build's output"
      else
        ok "$what: \"$words\", no zip left"
      fi
    }
    refuse "a wrong PIN" wrong-pin "the token refused the PIN in QLOOKUP_SIGN_PIN" \
      "${token[@]}" "-DQLOOKUP_SIGN_CERTS=$keys/signer-chain.pem"
    refuse "a module that does not load" "$PIN" "QLOOKUP_SIGN_PKCS11_MODULE: the PKCS#11 module" \
      "-DQLOOKUP_SIGN_KEY=$TOKEN_KEY" "-DQLOOKUP_SIGN_PKCS11_MODULE=$keys/broken-module.so" \
      "-DQLOOKUP_SIGN_CERTS=$keys/signer-chain.pem" "-DQLOOKUP_SIGN_CAFILE=$keys/ca.pem"
    refuse "a key that does not match the certificate (key file)" "$PIN" "does not match the certificate" \
      "-DQLOOKUP_SIGN_KEY=$keys/other.key" "-DQLOOKUP_SIGN_CERTS=$keys/signer-chain.pem" \
      "-DQLOOKUP_SIGN_CAFILE=$keys/ca.pem"
    refuse "a key that does not match the certificate (token)" "$PIN" "does not match the certificate" \
      "${token[@]}" "-DQLOOKUP_SIGN_CERTS=$keys/other-chain.pem"
    refuse "a certificate without the code-signing purpose" "$PIN" "is not for code signing" \
      "${token[@]}" "-DQLOOKUP_SIGN_CERTS=$keys/server-chain.pem"
    refuse "a certificate that is not valid now" "$PIN" "is not valid now" \
      "${token[@]}" "-DQLOOKUP_SIGN_CERTS=$keys/expired-chain.pem"
    refuse "a chain that does not verify" "$PIN" "does not verify against the trust anchors" \
      "-DQLOOKUP_SIGN_KEY=$TOKEN_KEY" "-DQLOOKUP_SIGN_PKCS11_MODULE=$module" \
      "-DQLOOKUP_SIGN_CERTS=$keys/signer-chain.pem" "-DQLOOKUP_SIGN_CAFILE=$keys/other-ca.pem"
    refuse "a key file with a wrong password" wrong-pin "does not open with the password" \
      "-DQLOOKUP_SIGN_KEY=$keys/signer-encrypted.key" "-DQLOOKUP_SIGN_CERTS=$keys/signer-chain.pem" \
      "-DQLOOKUP_SIGN_CAFILE=$keys/ca.pem"
    refuse "a Bag Attributes key file with a wrong password" wrong-pin "key file $keys/signer-bag.key does not open with the password" \
      "-DQLOOKUP_SIGN_KEY=$keys/signer-bag.key" "-DQLOOKUP_SIGN_CERTS=$keys/signer-chain.pem" \
      "-DQLOOKUP_SIGN_CAFILE=$keys/ca.pem"
    refuse "an osslsigncode older than 2.5" "$PIN" "is osslsigncode 2.4; signing needs 2.5 or later" \
      "${token[@]}" "-DQLOOKUP_SIGN_CERTS=$keys/signer-chain.pem" "-DQLOOKUP_OSSLSIGNCODE=$keys/osslsigncode-2.4"
    configure
    finish
    ;;

  verify-refusals)
    # Altered zips that scripts/verify-release refuses before it builds.
    source_dir=$(cd "$1" && pwd)
    "${QLOOKUP_DEBIAN_PYTHON:-/usr/bin/python3}" "$here/verify_cases.py" early "$work" "$source_dir"
    ;;

  release)
    # scripts/release, signed from the test CA's key file with its chain:
    # the set made, the zip verified against the CA, the commit tagged.
    keys=$work/keys
    dir="$work/release"
    rm -rf "$dir"
    git clone -q "$work/qlookup" "$dir"
    git -C "$dir" checkout -q -B main
    git -C "$dir" config user.name qlookup
    git -C "$dir" config user.email qlookup@example.invalid
    cmake -S "$dir" -B "$dir/build/win32" -DCMAKE_TOOLCHAIN_FILE="$dir/cmake/mingw-i686.cmake" \
      -DCMAKE_BUILD_TYPE=MinSizeRel -DQLOOKUP_BUILD_TESTS=OFF "-DQLOOKUP_ENGINE_ID=$ENGINE_ID" \
      '-DQLOOKUP_RELEASE_URL=https://github.com/quorvane/qlookup/releases/download/v{version}/' \
      -DQLOOKUP_HOMEPAGE=https://github.com/quorvane/qlookup "-DQLOOKUP_SIGN_KEY=$keys/signer-encrypted.key" \
      "-DQLOOKUP_SIGN_CERTS=$keys/signer-chain.pem" "-DQLOOKUP_SIGN_CAFILE=$keys/ca.pem" >/dev/null
    status=0
    out=$(cd "$dir" && QLOOKUP_SIGN_PIN=$PIN scripts/release 2>&1) || status=$?
    set_dir="$dir/dist/1.0.0"
    check "scripts/release makes the signed set (exit $status)" '[ $status -eq 0 ] && [ -f "$set_dir/qlookup-1.0.0-SHA256SUMS.txt" ]'
    check "it did not call the release unsigned" '! grep -q "NOT SIGNED" <<<"$out"'
    # Read whole before it is searched: grep -q ending first would fail the
    # reader's write, and with pipefail the check.
    readme=$("$debian_python" -c "import sys, zipfile; print(zipfile.ZipFile(sys.argv[1]).read('README.txt').decode())" \
      "$set_dir/qlookup-1.0.0-win32.zip" 2>&1 || true)
    check "the zip's README.txt names the signer" 'grep -q "signed by: .*Quorvane Central test signer" <<<"$readme"'
    check "verify-release checked the signature against QLOOKUP_SIGN_CAFILE" \
      'grep -q "signature: verifies against $keys/ca.pem" <<<"$out"'
    check "the commit is tagged v1.0.0" '[ "$(git -C "$dir" cat-file -t v1.0.0 2>/dev/null)" = tag ]'
    [ "$failed" -eq 0 ] || printf '%s\n' "$out"
    rm -rf "$dir"
    finish
    ;;

  verify-release)
    # Altered zips that it judges against the commit rebuilt and packed
    # again, and the genuine ones.
    source_dir=$(cd "$1" && pwd)
    "${QLOOKUP_DEBIAN_PYTHON:-/usr/bin/python3}" "$here/verify_cases.py" built "$work" "$source_dir"
    ;;

  windows)
    build=$(cd "$1" && pwd)
    if [ "${2:-}" != --inside ]; then
      exec "$here/../wine32/wow64.sh" "$build" "$0" windows "$work" "$build" --inside
    fi
    tool="$here/../wine/wine-prefix.sh"
    state="$work/wine-state"
    "$tool" setup "$state" "$build/standin_browser_x64.exe" >/dev/null
    trap '"$tool" teardown "$state"' EXIT
    mkdir -p "$work/windows"
    unzip -p "$work/zips/token-timestamped.zip" qlookup.exe > "$work/windows/qlookup.exe"
    unzip -p "$work/zips/unsigned.zip" qlookup.exe > "$work/windows/unsigned.exe"
    cp "$work/windows/qlookup.exe" "$work/windows/changed.exe"
    "$debian_python" "$here/alter_zip.py" --file "$work/windows/changed.exe"
    trust() { "$tool" run "$state" "$build/trust_check.exe" "path:$1" 2>/dev/null | tr -d '\r'; }
    unsigned=$(trust "$work/windows/unsigned.exe")
    signed=$(trust "$work/windows/qlookup.exe")
    changed=$(trust "$work/windows/changed.exe")
    echo "WinVerifyTrust: unsigned $unsigned, signed $signed, changed $changed"
    check "WinVerifyTrust: the unsigned exe has no signature (TRUST_E_NOSIGNATURE)" "[ '$unsigned' = 0x800B0100 ]"
    check "WinVerifyTrust: the signed exe is trusted, or its root is not (CERT_E_UNTRUSTEDROOT)" \
      "[ '$signed' = 0x00000000 ] || [ '$signed' = 0x800B0109 ]"
    check "WinVerifyTrust: a changed byte breaks the digest (TRUST_E_BAD_DIGEST)" "[ '$changed' = 0x80096010 ]"
    table="the signed exe from the zip runs the end-to-end table"
    if "$tool" e2e "$state" "$build/e2e_driver_x64.exe" "$work/windows/qlookup.exe" "$here/../e2e/cases.tsv" \
         "$HOST" "$ENGINE_ID" > "$work/windows/e2e.log" 2>&1; then
      ok "$table"
      tail -n 1 "$work/windows/e2e.log"
    else
      bad "$table"
      # Every case's line, what a failed one says, and wine's own lines.
      cat "$work/windows/e2e.log"
    fi
    finish
    ;;

  docs)
    source_dir=$(cd "$1" && pwd)
    # The page's own commands: the sh block under the example's heading.
    example=$work/docs-example.sh
    "$debian_python" - "$source_dir/docs/release.md" > "$example" <<'EXTRACT'
import re, sys
text = open(sys.argv[1], encoding="utf-8").read()
part = text.partition("### A worked example: from a software token to a signed zip")[2]
block = re.search(r"^```sh\n(.*?)^```$", part, re.S | re.M)
print(block.group(1) if block else "", end="")
EXTRACT
    check "docs/release.md has the worked example's commands" "grep -q 'target package' '$example'"
    # Its own home; the installed osslsigncode, not the recording wrapper.
    home=$work/docs-home
    rm -rf "$home" && mkdir -p "$home"
    configure "-DQLOOKUP_OSSLSIGNCODE=$(command -v osslsigncode)"
    zip="$(zip_path)"
    rm -f "$zip"
    status=0
    (cd "$work/qlookup" && env -u SOFTHSM2_CONF -u QLOOKUP_SIGN_PIN HOME="$home" \
       bash -euo pipefail "$example" <<< "$PIN") > "$work/docs.log" 2>&1 || status=$?
    check "the example runs to its end (exit $status)" "[ $status -eq 0 ]"
    check "its zip is signed by the example's publisher, and README.txt names it" \
      "unzip -p '$zip' README.txt | tr -d '\r' | grep -qx 'qlookup.exe is signed by: O=Example Publisher,CN=Example Publisher'"
    check "verify-release --cafile passes on it" \
      "grep -q 'signature: verifies against $home/qlookup-signing/ca.pem' '$work/docs.log' && grep -q '^SHA-256 ' '$work/docs.log'"
    check "its last step leaves the build unsigned" \
      "grep -qx 'QLOOKUP_SIGN_KEY:STRING=' '$(build_dir)/CMakeCache.txt'"
    [ "$failed" -eq 0 ] || tail -n 30 "$work/docs.log"
    configure
    finish
    ;;

  teardown)
    [ ! -d "$work/tsa" ] || "$debian_python" "$here/tsa_server.py" stop "$work/tsa"
    rm -rf "$work"
    ;;
  *)
    echo "signing.sh: unknown command $command" >&2
    exit 2
    ;;
esac
