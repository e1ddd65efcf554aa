#!/usr/bin/env bash
# Runs the updater once, headless, from an installed client 1.0.0 to 2.0.0 against the update
# service stand-in, in a fresh temporary directory that is removed at the end:
#   - the install tree of 1.0.0 (the build's updater, the client program, a few files) and the
#     files of 2.0.0: one file changed, one added, one removed, the client program updated
#     through a patch made by hwpatch-tool;
#   - the product descriptions of both phases, packed and signed with openssl under the TEST key
#     of update/tests/testkeys/, and the versions reply encoded by protoc from its text form;
#   - the stand-in (versions service, file server, banner service) on free ports;
#   - both phases of the updater (the updater phase hands over to the client phase, which
#     installs the client and starts it through hw3client_runscript.sh).
# It prints what a user sees: the versions reply, the updater's exit status and the main lines of
# its log, the install tree before and after (SHA-256 and size) and a one-line verdict. Exit
# status 0 when the install is the new version and the started client says so, 1 otherwise, 2 on
# a usage or setup error.
#
#   scripts/updater-demo.sh [--screenshot FILE.png] [--full-log] [BUILD_DIR]
#
# BUILD_DIR (default: build) must be a build of the updater with HW_UPDATE_TEST_OVERRIDES=ON;
# missing `update` or `hwpatch-tool` binaries are built there first (a first build takes
# minutes; its progress is shown). --screenshot runs the updater under Xvfb instead of the
# offscreen platform and keeps the last picture of its window. --full-log prints every line of
# the updater's log instead of the main ones; a failed run prints them all anyway.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=
screenshot=
full_log=
while (($#)); do
  case $1 in
    --full-log)
      full_log=1
      shift
      ;;
    --screenshot)
      [[ $# -ge 2 ]] || { echo "--screenshot needs a file name" >&2; exit 2; }
      screenshot=$(realpath -m -- "$2")
      shift 2
      ;;
    -h | --help)
      sed -n '2,23p' "$0" | sed 's/^# \{0,1\}//'
      exit 0
      ;;
    *)
      [[ -z $build ]] || { echo "unexpected argument: $1" >&2; exit 2; }
      build=$1
      shift
      ;;
  esac
done
build=$(realpath -m -- "${build:-$root/build}")

old_version=1.0.0
new_number=2
new_version=2.0.0
key=$root/update/tests/testkeys/TEST_ONLY_private_key.pem
proto_dir=$root/update/deps/hollerwire_updateserver_client
standin=$root/standin/updateservice/updateservice.py

for tool in python3 openssl protoc sha256sum sha512sum; do
  command -v "$tool" >/dev/null || {
    echo "$tool is missing: run scripts/install-deps.sh" >&2
    exit 2
  }
done
if grep -qs '^HW_UPDATE_TEST_OVERRIDES:BOOL=OFF' "$build/CMakeCache.txt"; then
  echo "$build is a release build (HW_UPDATE_TEST_OVERRIDES=OFF): it would ignore the" \
    "stand-in's addresses" >&2
  exit 2
fi
updater_binary=$build/update/update
hwpatch_tool=$build/update/hwpatch-tool
if [[ ! -x $updater_binary || ! -x $hwpatch_tool ]]; then
  echo "== building the updater and hwpatch-tool in $build (a first build takes minutes)"
  build_log=$(mktemp "${TMPDIR:-/tmp}/updater-demo-build.XXXXXX")
  trap 'rm -f -- "$build_log"' EXIT
  # Ninja's "[step/steps]" lines, shown at every tenth of the way; the whole output only when
  # the build fails.
  if ! BUILD_DIR=$build BUILD_TARGETS="update hwpatch-tool" "$root/scripts/build.sh" 2>&1 |
    tee "$build_log" | awk -F'[][/]' '/^\[[0-9]+\/[0-9]+\]/ && $2 > 0 {
        tenth = int($2 * 10 / $3)
        if (!started || tenth != shown) {
          printf "  built %d of %d steps\n", $2, $3; fflush(); started = 1; shown = tenth
        }
      }'; then
    echo "the build failed:" >&2
    tail -n 60 "$build_log" >&2
    exit 2
  fi
  rm -f -- "$build_log"
fi

demo=$(mktemp -d "${TMPDIR:-/tmp}/updater-demo.XXXXXX")
standin_pid=
xvfb_pid=
recorder_pid=

# Every process whose program lies in the demo directory: the updater of both phases.
demo_processes() {
  find /proc -mindepth 2 -maxdepth 2 -name exe -lname "$demo/*" 2>/dev/null | cut -d/ -f3
}

stop() {
  local pid=$1
  [[ -n $pid ]] || return 0
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

cleanup() {
  local pid
  for pid in $(demo_processes); do kill -9 "$pid" 2>/dev/null || true; done
  stop "$recorder_pid"
  stop "$standin_pid"
  stop "$xvfb_pid"
  rm -rf -- "$demo"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# Polls a command until it succeeds; false when the limit (a safety net, never a measurement)
# passes first.
wait_for() {
  local seconds=$1
  shift
  local tries=$((seconds * 10))
  until "$@"; do
    ((tries-- > 0)) || return 1
    sleep 0.1
  done
}

app=$demo/app          # the client's install directory, with the updater
new=$demo/new          # the files of the new version, as they should end up
served=$demo/server    # what the stand-in's file server serves
release=$served/updater-images/client/$new_number
mkdir -p "$app" "$new/plugins" "$release/client/plugins" \
  "$demo/tmp" "$demo/home" "$demo/config" "$demo/run" "$demo/work"
chmod 700 "$demo/run"

# --- the installed client 1.0.0 and the files of 2.0.0 ---------------------------------------
client_program() {
  printf '#!/bin/sh\n# The client program of the updater demo.\n'
  for i in $(seq 1 60); do printf '# release note %02d: nothing changed here\n' "$i"; done
  printf 'echo "Hollerwire client %s"\n' "$1"
}
objcopy --strip-all "$updater_binary" "$app/update" 2>/dev/null || cp "$updater_binary" "$app/update"
chmod 755 "$app/update"
client_program "$old_version" >"$app/hw3client_linux_amd64"
client_program "$new_version" >"$new/hw3client_linux_amd64"
chmod 755 "$app/hw3client_linux_amd64" "$new/hw3client_linux_amd64"
printf '#!/bin/sh\n# Started by the updater once the client is installed.\nexec ./hw3client_linux_amd64 >"%s" 2>&1\n' \
  "$demo/client-output.txt" >"$app/hw3client_runscript.sh"
chmod 755 "$app/hw3client_runscript.sh"
printf 'volume=50\nserver=old.example\n' >"$app/settings.cfg"
printf 'volume=50\nserver=new.example\n' >"$new/settings.cfg"
printf 'Hollerwire client\n' >"$app/readme.txt"
cp "$app/readme.txt" "$new/readme.txt"
printf 'notes of 1.0.0\n' >"$app/old-notes.txt"
printf 'a plugin that 2.0.0 adds\n' >"$new/plugins/hello.txt"
cp "$app/hw3client_runscript.sh" "$new/"
cp "$app/update" "$new/"

# --- the release on the file server --------------------------------------------------------
# "<sha512>::<size>" of a file.
digest() { echo "$(sha512sum <"$1" | cut -d' ' -f1)::$(stat -c %s "$1")"; }

# Packs a description, signs its text; the updater verifies it with the key it was built with.
publish_description() {
  local name=$1 text=$2
  "$hwpatch_tool" pack "$text" "$release/$name._lzma2_" >/dev/null
  openssl dgst -sha1 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:8 \
    -sigopt rsa_mgf1_md:sha1 -sign "$key" -out "$release/$name.sig" "$text"
}

# Step one: the updater is current, so its phase only hands over.
printf '[updater]\nupdate=%s\n' "$(digest "$app/update")" >"$demo/work/update_linux_amd64.ini"
publish_description update_linux_amd64.ini "$demo/work/update_linux_amd64.ini"

# Step two: the client program comes as a patch against 1.0.0 (a whole packed copy is listed
# for installs that hold another version), the rest as plain files.
program=hw3client_linux_amd64
"$hwpatch_tool" pack "$new/$program" "$release/client/$program._lzma2_" >/dev/null
"$hwpatch_tool" ensemble "$app/$program" "$new/$program" "$release/client/$program.v1_patch_" \
  >/dev/null
for file in settings.cfg readme.txt plugins/hello.txt; do cp "$new/$file" "$release/client/$file"; done
{
  echo "[client]"
  echo "$program._lzma2_=$(digest "$release/client/$program._lzma2_")::$(digest "$new/$program")::$program"
  echo "$program.v1_patch_=$(digest "$release/client/$program.v1_patch_")::$(digest "$app/$program")::$program"
  for file in settings.cfg readme.txt plugins/hello.txt; do
    echo "$file=$(digest "$release/client/$file")"
  done
  echo "[delete]"
  echo "old-notes.txt=1"
} >"$demo/work/hw3_client_linux_amd64.ini"
publish_description hw3_client_linux_amd64.ini "$demo/work/hw3_client_linux_amd64.ini"

# The versions service's answer: the channels and their versions (the updater takes stable).
cat >"$demo/work/versions.txt" <<EOF
licenseAgreementId: 1
channels { name: "stable" version_number: $new_number version_string: "$new_version" }
EOF
protoc --encode=com.hollerwire.update.Versions -I "$proto_dir" UpdateMessage.proto \
  <"$demo/work/versions.txt" >"$demo/work/versions.bin"

# The banner the window shows; plain when no font is at hand.
ffmpeg -loglevel error -f lavfi -i "color=c=0x23395d:s=468x60,drawtext=text='Hollerwire \
$new_version':fontcolor=white:fontsize=28:x=(w-text_w)/2:y=(h-text_h)/2" -frames:v 1 \
  "$served/banner.png" 2>/dev/null ||
  ffmpeg -loglevel error -f lavfi -i "color=c=0x23395d:s=468x60" -frames:v 1 "$served/banner.png"

# --- the stand-in ---------------------------------------------------------------------------
python3 "$standin" --port 0 --port-file "$demo/work/port" --log "$demo/work/requests.jsonl" \
  --versions "$demo/work/versions.bin" --root "$served" \
  --banner-port-file "$demo/work/banner-port" \
  --banner-reply "http://127.0.0.1:{port}/banner.png,https://www.hollerwire.net/" \
  2>"$demo/work/standin.err" &
standin_pid=$!
standin_ready() { [[ -s $demo/work/port && -s $demo/work/banner-port ]]; }
if ! wait_for 30 standin_ready; then
  echo "the update service stand-in did not start:" >&2
  cat "$demo/work/standin.err" >&2
  exit 2
fi
port=$(<"$demo/work/port")
banner_port=$(<"$demo/work/banner-port")

# --- the screen, when a picture is wanted --------------------------------------------------
platform=(QT_QPA_PLATFORM=offscreen)
if [[ -n $screenshot ]]; then
  exec 9>"$demo/work/display"
  Xvfb -displayfd 9 -screen 0 520x330x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb_pid=$!
  exec 9>&-
  display_ready() { [[ -s $demo/work/display ]]; }
  wait_for 30 display_ready || { echo "Xvfb did not start" >&2; exit 2; }
  display=:$(<"$demo/work/display")
  platform=(QT_QPA_PLATFORM=xcb "DISPLAY=$display")
  mkdir "$demo/frames"
  ffmpeg -loglevel error -f x11grab -draw_mouse 0 -framerate 5 -video_size 520x330 -i "$display" \
    "$demo/frames/%05d.png" </dev/null &
  recorder_pid=$!
fi

# --- what the user has before ----------------------------------------------------------------
# "<path> <sha256> <size>" of every file of a tree, sorted.
tree_of() {
  (cd "$1" && find . -type f -printf '%P\n' | LC_ALL=C sort | while read -r f; do
    echo "$f $(sha256sum <"$f" | cut -c1-16) $(stat -c %s "$f")"
  done)
}
show_tree() {
  local path sum size
  while read -r path sum size; do printf '  %-24s sha256 %s…  %8s bytes\n' "$path" "$sum" "$size"; done
}
tree_of "$app" >"$demo/work/before"

# Output lines name the demo directory $D.
shown() { sed "s|$demo|\$D|g; s/^/  /"; }
echo "== demo directory: D=$demo"
echo "== versions reply (GET /hw3-client-2, protoc --encode=com.hollerwire.update.Versions):"
sed 's/^/  /' "$demo/work/versions.txt"
echo "== install tree of $old_version (\$D/app):"
show_tree <"$demo/work/before"

# --- the run --------------------------------------------------------------------------------
: >"$demo/tmp/hw3_update_log"  # the marker that turns the log on
updater_env=(
  "PATH=$PATH" "HOME=$demo/home" "TMPDIR=$demo/tmp" "XDG_RUNTIME_DIR=$demo/run"
  "HW3_CONFIG_DIR=$demo/config"
  "HW3_UPDATE_VERSIONS_HOST=127.0.0.1:$port" "HW3_UPDATE_FILE_HOST=127.0.0.1:$port"
  "HW3_UPDATE_BANNER_HOST=127.0.0.1" "HW3_UPDATE_BANNER_PORT=$banner_port"
  # A message box would wait for a click: it is written here and answered with its default.
  "HW3_UPDATE_TEST_BOXES=$demo/work/boxes.jsonl"
  "${platform[@]}"
)
echo "== running in \$D/app:"
printf '%s \\\n' "${updater_env[@]:2:7}" | shown
echo "  ./update"
(cd "$app" && exec env -i "${updater_env[@]}" ./update) &
updater_pid=$!

# A failed run ends with the cancellation box, and its window stays open for the user.
failed_box() { grep -qs '"icon":"critical"' "$demo/work/boxes.jsonl"; }
phase_one_over() { ! kill -0 "$updater_pid" 2>/dev/null || failed_box; }
wait_for 120 phase_one_over || echo "== the updater phase did not end within 120 s"
if kill -0 "$updater_pid" 2>/dev/null; then
  kill "$updater_pid"
  phase_one_status="none (still open, ended by this script)"
  wait "$updater_pid" || true
else
  phase_one_status=0
  wait "$updater_pid" || phase_one_status=$?
fi
echo "== the updater phase exited with status $phase_one_status"

# The client phase runs on after the hand-over; it ends by starting the client.
client_started() { [[ -s $demo/client-output.txt ]]; }
updater_over() { failed_box || [[ -z $(demo_processes) ]]; }
wait_for 120 updater_over || echo "== the client phase did not end within 120 s"
failed_box || wait_for 30 client_started || true
if [[ -n $screenshot ]]; then
  stop "$recorder_pid"
  recorder_pid=
fi

# The updater logs about 130 lines per run, most of them its steps' details. The main ones: the
# channel and version found, the signature checks, the hand-over, the patches applied (status 1
# is the patch engine's success), the deletions, the client's start, and every line above Debug.
main_lines='^(No update\.ini found|Received version|RSA check|Signature check failed|'\
'Copying updater files|startClientUpdater|Continuing previous session|Found patch for|'\
'ApplyEnsemblePatch status|Deleted file|"starting )'
print_log() {
  local log
  for log in "$demo"/tmp/hollerwire_update_log/*; do
    [[ -f $log ]] || continue
    echo "  -- $(basename "$log")"
    if [[ $1 == all ]]; then
      shown <"$log"
    else
      # "yyyy-MM-dd hh:mm:ss:zzz<TAB>|<TAB>Level<TAB>|<TAB>message" becomes "hh:mm:ss Level message".
      main=$main_lines awk -F'\t[|]\t' 'NF >= 3 && ($2 != "Debug" || $3 ~ ENVIRON["main"]) {
          print substr($1, 12, 8), $2, $3
        }' "$log" | shown
    fi
  done
}
if [[ -n $full_log ]]; then
  echo "== updater log (\$D/tmp/hollerwire_update_log/):"
  print_log all
else
  echo "== updater log, main lines (\$D/tmp/hollerwire_update_log/; all of it: --full-log):"
  print_log main
fi
if [[ -s $demo/work/boxes.jsonl ]]; then
  echo "== message boxes:"
  shown <"$demo/work/boxes.jsonl"
fi
echo "== files fetched from the stand-in:"
python3 - "$demo/work/requests.jsonl" <<'EOF'
import json, sys
for line in open(sys.argv[1]):
    r = json.loads(line)
    if "path" in r:
        print(f"  {r['method']} {r['path']} -> {r['status']} ({r.get('length', 0)} bytes)")
    elif "udp" in r:
        print(f"  UDP banner request {r['udp']}")
EOF
tree_of "$app" >"$demo/work/after"
echo "== install tree after the run:"
show_tree <"$demo/work/after"
echo "== the started client said: $(cat "$demo/client-output.txt" 2>/dev/null || echo "(not started)")"

# --- the verdict ----------------------------------------------------------------------------
declare -A before_sum after_sum
while read -r path sum _; do before_sum[$path]=$sum; done <"$demo/work/before"
while read -r path sum _; do after_sum[$path]=$sum; done <"$demo/work/after"
replaced=0 added=0 removed=0
for path in "${!after_sum[@]}"; do
  if [[ -z ${before_sum[$path]:-} ]]; then
    added=$((added + 1))
  elif [[ ${before_sum[$path]} != "${after_sum[$path]}" ]]; then
    replaced=$((replaced + 1))
  fi
done
for path in "${!before_sum[@]}"; do [[ -n ${after_sum[$path]:-} ]] || removed=$((removed + 1)); done

if [[ -n $screenshot ]]; then
  # The last picture that shows the window (an empty screen compresses to far fewer bytes),
  # cut to the window.
  frames=("$demo"/frames/*.png)
  picture=
  if [[ -f ${frames[0]} ]]; then
    smallest=
    for frame in "${frames[@]}"; do
      size=$(stat -c %s "$frame")
      ((${smallest:-size} < size)) || smallest=$size
    done
    for ((i = ${#frames[@]} - 1; i >= 0; i--)); do
      if (($(stat -c %s "${frames[i]}") > 2 * smallest)); then
        picture=${frames[i]}
        break
      fi
    done
  fi
  if [[ -n $picture ]]; then
    box=$(ffmpeg -hide_banner -loop 1 -i "$picture" -frames:v 2 \
      -vf cropdetect=limit=10:round=2:reset=0:skip=0 -f null - 2>&1 |
      sed -n 's/.*x1:\([0-9]*\) x2:\([0-9]*\) y1:\([0-9]*\) y2:\([0-9]*\).*/\1 \2 \3 \4/p' | tail -1)
    read -r x1 x2 y1 y2 <<<"${box:-0 0 0 0}"
    if ((x2 > x1 && y2 > y1)); then
      ffmpeg -loglevel error -y -i "$picture" \
        -vf "crop=$((x2 - x1 + 1)):$((y2 - y1 + 1)):$x1:$y1" "$screenshot"
    else
      cp "$picture" "$screenshot"
    fi
    echo "== screenshot: $screenshot"
  else
    echo "== no picture of the window was taken"
  fi
fi

problems=()
[[ $phase_one_status == 0 ]] || problems+=("the updater phase's exit status: $phase_one_status")
failed_box && problems+=("the updater showed an error box")
cmp -s <(tree_of "$new") "$demo/work/after" || problems+=("the install tree is not $new_version")
[[ $(cat "$demo/client-output.txt" 2>/dev/null) == "Hollerwire client $new_version" ]] ||
  problems+=("the client $new_version was not started")
[[ -z $(demo_processes) ]] || problems+=("updater processes were still running")
if ((${#problems[@]} == 0)); then
  echo "updated to version $new_version: $replaced files replaced, $added added, $removed removed"
  exit 0
fi
if [[ -z $full_log ]]; then
  echo "== the whole updater log:"
  print_log all
fi
(IFS=';'; echo "update FAILED:${problems[*]/#/ }")
exit 1
