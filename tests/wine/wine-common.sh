# Shared by the wine test scripts: where wine is, the prefix set-up, running
# a program with a time limit.

# Debian's `wine` script prefers the 32-bit loader once wine32 is installed,
# and that one cannot run on this kernel: call the loaders directly. wine64
# hands a 32-bit program on to the 32-bit loader itself, as WoW64 does.
WINE64_LOADER=${WINE64_LOADER:-/usr/lib/wine/wine64}
WINE32_LOADER=${WINE32_LOADER:-/usr/lib/wine/wine}
QLOOKUP_WINE_TIMEOUT=${QLOOKUP_WINE_TIMEOUT:-300}
export WINEDEBUG=${WINEDEBUG:--all}
# No Mono or Gecko download prompts: nothing here needs them. Nor
# winemenubuilder, which the boot starts: it writes menu entries and file
# types into the Linux user's home (~/.local/share, ~/.config/menus), and
# the tests write nothing outside their own folders.
export WINEDLLOVERRIDES="mscoree=;mshtml=;winemenubuilder.exe=d"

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
  timeout --kill-after=10 "$QLOOKUP_WINE_TIMEOUT" "$WINE64_LOADER" "$@"
}

# Kills the prefix's wine processes and waits until its wineserver is gone,
# so that nothing started next talks to a server that is shutting down.
stop_wine() {
  WINEPREFIX=$WINEPREFIX timeout 30 "$(wineserver_binary)" -k 2>/dev/null || true
  WINEPREFIX=$WINEPREFIX timeout 30 "$(wineserver_binary)" -w 2>/dev/null || true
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

# A new empty prefix in /tmp, remembered in the state's env.
fresh_prefix() {
  WINEPREFIX=$(mktemp -d /tmp/qlookup-wine-XXXXXX)
  export WINEPREFIX
  echo "export WINEPREFIX=$WINEPREFIX" >> "$state/env"
}

# Removes the prefix, and only one of ours, with the folder its wineserver
# kept its socket in (server-<device>-<inode> of the prefix, in a
# /tmp/wine-XXXXXX of its own), which the server leaves behind.
drop_prefix() {
  case ${WINEPREFIX:-} in /tmp/qlookup-wine-*) ;; *) return 0 ;; esac
  if [ -d "$WINEPREFIX" ]; then
    local server
    server="server-$(stat -c %D "$WINEPREFIX")-$(printf '%x' "$(stat -c %i "$WINEPREFIX")")"
    for dir in /tmp/wine-*/"$server" /tmp/.wine-"$(id -u)"/"$server"; do
      [ -d "$dir" ] && [ -O "$dir" ] || continue
      rm -rf "$dir"
      rmdir "$(dirname "$dir")" 2>/dev/null || true
    done
  fi
  rm -rf "$WINEPREFIX"
}

# Boots the prefix and registers the stand-in browser for http and https.
# A failed boot says how it ended and what wine printed last.
boot_prefix() {
  local standin=$1 command reg status=0 started
  started=$(date +%s)
  run_wine wineboot --init >"$state/wineboot.log" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    echo "wine-prefix.sh: wineboot failed with status $status after $(( $(date +%s) - started )) s; wine's last lines:" >&2
    tail -n 12 "$state/wineboot.log" | sed 's/^/  wineboot: /' >&2
    return 1
  fi
  command="\"$(windows_path "$standin")\" \"%1\""
  printf '%s' "$command" > "$WINEPREFIX/open-command.txt"
  reg="$WINEPREFIX/qlookup-test.reg"
  local escaped=${command//\\/\\\\}
  escaped=${escaped//\"/\\\"}
  # Version 5 files are UTF-16: a REGEDIT4 file is read in the ANSI code
  # page, which turns a path's non-ASCII letters (a b/é) into others.
  {
    printf 'Windows Registry Editor Version 5.00\r\n\r\n'
    for scheme in http https; do
      printf '[HKEY_CLASSES_ROOT\\%s]\r\n@="URL:%s"\r\n"URL Protocol"=""\r\n\r\n' "$scheme" "$scheme"
      printf '[-HKEY_CLASSES_ROOT\\%s\\shell\\open\\ddeexec]\r\n\r\n' "$scheme"
      printf '[HKEY_CLASSES_ROOT\\%s\\shell\\open\\command]\r\n@="%s"\r\n\r\n' "$scheme" "$escaped"
    done
    # A run under +relay traces kernel32's library-loading and DLL-directory
    # functions and GetProcAddress, whichever test starts it; the launch-calls
    # check widens that for its own run.
    local tools
    tools=$(dirname "${BASH_SOURCE[0]}")
    printf '[HKEY_CURRENT_USER\\Software\\Wine\\Debug]\r\n"RelayInclude"="%s"\r\n\r\n' \
      "$(python3 "$tools/launch_calls.py" base)"
    # A crash must end the process, not wait in a debugger.
    for key in 'Software\Microsoft\Windows NT\CurrentVersion\AeDebug' \
               'Software\Wow6432Node\Microsoft\Windows NT\CurrentVersion\AeDebug'; do
      printf '[HKEY_LOCAL_MACHINE\\%s]\r\n"Debugger"=-\r\n"Auto"="0"\r\n\r\n' "$key"
    done
  } | { printf '\xff\xfe'; iconv -f UTF-8 -t UTF-16LE; } > "$reg"
  run_wine regedit /S "$(windows_path "$reg")" >/dev/null 2>&1
  # The record file lives in the prefix, so parallel runs never share one.
  # QLOOKUP_RECORD is its Unix path, QLOOKUP_STANDIN_RECORD the stand-in's.
  local record="$WINEPREFIX/standin-record.txt"
  echo "export QLOOKUP_RECORD='$record'" >> "$state/env"
  echo "export QLOOKUP_STANDIN_RECORD='$(windows_path "$record")'" >> "$state/env"
}

# Waits up to 10 s for the stand-in's first record to be whole (a record ends
# with a line feed); true once it is.
#   wait_for_record FILE
wait_for_record() {
  for _ in $(seq 100); do
    [ -s "$1" ] && [ "$(tail -c1 "$1" | od -An -c | tr -d ' ')" = '\n' ] && return 0
    sleep 0.1
  done
  return 1
}

# The functions a +relay run traces from now on, for every process of the
# prefix that starts later (wine reads the list when a process starts).
#   set_relay_include "MODULE.FUNCTION;..."
set_relay_include() {
  run_wine reg add 'HKCU\Software\Wine\Debug' /v RelayInclude /t REG_SZ /d "$1" /f >/dev/null 2>&1
}

# The DLLs that a traced run of PROGRAM loaded in its own process (the exe
# itself left out), in order, one a line as "before NAME" or "after NAME":
# after the program's first SetDefaultDllDirectories call, which only a
# +relay trace shows, so without one every line says before.
#   traced_dlls PROGRAM TRACE
traced_dlls() {
  awk -v name="$(basename "${1,,}")" '
    / Loaded L"/ {
      pid = substr($0, 1, index($0, ":") - 1)
      path = tolower($0); sub(/^[^"]*"/, "", path); sub(/".*$/, "", path)
      count = split(path, parts, /\\\\/)
      if (parts[count] == name) { own = pid; next }
      if (pid == own) print (restricted ? "after " : "before ") parts[count]
    }
    own != "" && index($0, own ":") == 1 && /:Call KERNEL32\.SetDefaultDllDirectories\(/ { restricted = 1 }
  ' "$2"
}
