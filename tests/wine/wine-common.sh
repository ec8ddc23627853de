# Shared by the wine test scripts: where wine is, the prefix set-up, running
# a program with a time limit.

# Debian's `wine` script prefers the 32-bit loader once wine32 is installed,
# and that one cannot run on this kernel: call the loaders directly.
WINE64_LOADER=${WINE64_LOADER:-/usr/lib/wine/wine64}
WINE32_LOADER=${WINE32_LOADER:-/usr/lib/wine/wine}
QLOOKUP_WINE_TIMEOUT=${QLOOKUP_WINE_TIMEOUT:-300}
export WINEDEBUG=${WINEDEBUG:--all}
# No Mono or Gecko download prompts: nothing here needs them.
export WINEDLLOVERRIDES="mscoree=;mshtml="

wine_loader() {
  if [ "${QLOOKUP_WINE_ARCH:-win64}" = win32 ]; then echo "$WINE32_LOADER"; else echo "$WINE64_LOADER"; fi
}

wineserver_binary() {
  if [ -x /usr/lib/wine/wineserver64 ]; then echo /usr/lib/wine/wineserver64; else echo /usr/lib/wine/wineserver; fi
}

# Z: is the Unix root in every prefix.
windows_path() {
  local path
  path=$(readlink -f "$1")
  echo "Z:${path//\//\\}"
}

run_wine() {
  timeout --kill-after=10 "$QLOOKUP_WINE_TIMEOUT" "$(wine_loader)" "$@"
}

stop_wine() {
  WINEPREFIX=$WINEPREFIX timeout 30 "$(wineserver_binary)" -k 2>/dev/null || true
}

start_xvfb() {
  local state=$1 display_file
  display_file="$state/xvfb-display"
  # -displayfd picks a free display and tells us its number.
  setsid Xvfb -displayfd 3 -nolisten tcp -screen 0 1024x768x24 3>"$display_file" </dev/null >/dev/null 2>&1 &
  local pid=$!
  for _ in $(seq 100); do
    [ -s "$display_file" ] && break
    sleep 0.1
  done
  if [ ! -s "$display_file" ]; then
    echo "wine-prefix.sh: Xvfb did not start" >&2
    return 1
  fi
  echo "export DISPLAY=:$(head -n1 "$display_file")" >> "$state/env"
  echo "export QLOOKUP_XVFB_PID=$pid" >> "$state/env"
}

# Creates the prefix and registers the stand-in browser for http and https.
boot_prefix() {
  local arch=$1 standin=$2 command reg
  # Under qemu a first boot has been seen to hang once in a while: bound it
  # and try once more.
  if ! WINEARCH=$arch QLOOKUP_WINE_TIMEOUT=180 run_wine wineboot --init >"$state/wineboot.log" 2>&1; then
    echo "wine-prefix.sh: wineboot did not finish; trying once more" >&2
    stop_wine
    WINEARCH=$arch QLOOKUP_WINE_TIMEOUT=180 run_wine wineboot --init >"$state/wineboot.log" 2>&1
  fi
  command="\"$(windows_path "$standin")\" \"%1\""
  printf '%s' "$command" > "$WINEPREFIX/open-command.txt"
  reg="$WINEPREFIX/qlookup-test.reg"
  local escaped=${command//\\/\\\\}
  escaped=${escaped//\"/\\\"}
  {
    printf 'REGEDIT4\r\n\r\n'
    for scheme in http https; do
      printf '[HKEY_CLASSES_ROOT\\%s]\r\n@="URL:%s"\r\n"URL Protocol"=""\r\n\r\n' "$scheme" "$scheme"
      printf '[-HKEY_CLASSES_ROOT\\%s\\shell\\open\\ddeexec]\r\n\r\n' "$scheme"
      printf '[HKEY_CLASSES_ROOT\\%s\\shell\\open\\command]\r\n@="%s"\r\n\r\n' "$scheme" "$escaped"
    done
    # A crash must end the process, not wait in a debugger.
    for key in 'Software\Microsoft\Windows NT\CurrentVersion\AeDebug' \
               'Software\Wow6432Node\Microsoft\Windows NT\CurrentVersion\AeDebug'; do
      printf '[HKEY_LOCAL_MACHINE\\%s]\r\n"Debugger"=-\r\n"Auto"="0"\r\n\r\n' "$key"
    done
  } > "$reg"
  run_wine regedit /S "$(windows_path "$reg")" >/dev/null 2>&1
  # The record file lives in the prefix, so parallel runs never share one.
  # QLOOKUP_RECORD is its Unix path, QLOOKUP_STANDIN_RECORD the stand-in's.
  local record="$WINEPREFIX/standin-record.txt"
  echo "export QLOOKUP_RECORD='$record'" >> "$state/env"
  echo "export QLOOKUP_STANDIN_RECORD='$(windows_path "$record")'" >> "$state/env"
}
