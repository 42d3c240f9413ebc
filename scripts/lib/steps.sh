# shellcheck shell=bash
# Steps whose output goes to a log: sourced by the scripts, never run on its own.
#
# A step prints one line as it starts. On a terminal (standard error) that line follows the
# step's progress and ends as the step's closing line; elsewhere a line of progress follows at
# least every $step_interval seconds, so that a log read by a machine never stands still for
# long. The step's own output goes to its log, which is printed only when the step fails.
#
#   step_run KIND LOG TITLE DONE COMMAND [ARG ...]
#     KIND   where the progress comes from:
#              build  the lines of a CMake build ("[ 40%]", or "[12/30]" from Ninja)
#              apt    apt's status lines ("dlstatus:", "pmstatus:"); the command writes every
#                     other output to LOG itself (step_apt_install does)
#              info   the last line that starts with "I: " (debootstrap's)
#              none   only the time that has passed
#     LOG    the log file, made anew
#     TITLE  what the step does, "Building korvane"; DONE what it did, "Built korvane"
#   $step_detail, when set, follows the title on the first line ("Installing 3 packages: a b c").
#
#   step_apt_install LOG PACKAGE ...
#     installs the packages with apt-get (as root, through sudo otherwise), as one step.
#
#   step_watch_tests COMMAND [ARG ...]
#     runs ctest, passing its standard output on; when it has said nothing for $step_interval
#     seconds (a long test), a line names the tests that are still running.

step_interval=${KORVANE_STEP_INTERVAL:-20}

# The terminal's width, for a progress line that must not wrap.
step_columns() {
  local size
  size=$(stty size 0<&2 2>/dev/null) || size=
  size=${size#* }
  # A terminal that does not say (0 columns) is taken to be 80 wide.
  case $size in
    '' | *[!0-9]* | ? | 1?) echo 80 ;;
    *) echo "$size" ;;
  esac
}

# Reads the command's output and turns it into progress (see step_run).
step_follow() {
  local kind=$1 log=$2 title=$3 tty=$4 start=$SECONDS
  local line='' part='' status='' shown='' last=$SECONDS wait=0 rc=0 columns=80 text
  if [ "$tty" = 1 ]; then columns=$(step_columns); fi
  while :; do
    wait=$((last + step_interval - SECONDS))
    if [ "$wait" -lt 1 ]; then wait=1; fi
    rc=0
    IFS= read -r -t "$wait" part || rc=$?
    if [ "$rc" -gt 128 ]; then
      # Timed out: bash keeps what came of a line so far in part.
      line+=$part
    else
      line+=$part
      if [ "$rc" -ne 0 ] && [ -z "$line" ]; then break; fi
      case $kind in
        build)
          printf '%s\n' "$line" >>"$log"
          if [[ $line =~ ^\[\ *([0-9]+)%\] ]]; then
            status="${BASH_REMATCH[1]}%"
          elif [[ $line =~ ^\[([0-9]+)/([0-9]+)\] ]]; then
            status="$((100 * BASH_REMATCH[1] / BASH_REMATCH[2]))%"
          fi
          ;;
        apt)
          if [[ $line =~ ^dlstatus:[^:]*:([0-9]+) ]]; then
            status="downloading ${BASH_REMATCH[1]}%"
          elif [[ $line =~ ^pmstatus:[^:]*:([0-9]+) ]]; then
            status="${BASH_REMATCH[1]}%"
          else
            # Any other line: what sudo said before apt started, or a dpkg error.
            printf '%s\n' "$line" >>"$log"
          fi
          ;;
        info)
          printf '%s\n' "$line" >>"$log"
          if [[ $line =~ ^I:\ (.*[^.])\.*$ ]]; then status=${BASH_REMATCH[1]}; fi
          ;;
        *) printf '%s\n' "$line" >>"$log" ;;
      esac
      line=''
      if [ "$rc" -ne 0 ]; then break; fi
    fi
    if [ "$tty" = 1 ]; then
      if [ "$status" != "$shown" ]; then
        text="$title... $status"
        printf '\r%s\033[K' "${text:0:columns-1}" >&2
        shown=$status
      fi
    elif [ $((SECONDS - last)) -ge "$step_interval" ]; then
      printf '%s... %s%d s\n' "$title" "${status:+$status, }" $((SECONDS - start)) >&2
      last=$SECONDS
    fi
  done
}

step_run() {
  local kind=$1 log=$2 title=$3 done=$4
  shift 4
  local tty=0 start=$SECONDS status=0 errexit=0 first
  if [ -t 2 ]; then tty=1; fi
  first="$title${step_detail:+: $step_detail}..."
  if [ "$tty" = 1 ]; then
    printf '%s' "${first:0:$(step_columns)-1}" >&2
  else
    printf '%s\n' "$first" >&2
  fi
  : >"$log"
  if [[ $- == *e* ]]; then errexit=1; fi
  set +e
  "$@" 2>&1 | step_follow "$kind" "$log" "$title" "$tty"
  status=${PIPESTATUS[0]}
  if [ "$errexit" = 1 ]; then set -e; fi
  if [ "$status" -ne 0 ]; then
    if [ "$tty" = 1 ]; then printf '\n' >&2; fi
    cat "$log" >&2
    printf '%s failed; the log above is also in %s\n' "$title" "$log" >&2
    return "$status"
  fi
  if [ "$tty" = 1 ]; then
    # The first line, and with it the detail, has given way to the progress.
    printf '\r\033[K%s in %d s%s.\n' "$done" $((SECONDS - start)) "${step_detail:+: $step_detail}" >&2
  else
    printf '%s in %d s.\n' "$done" $((SECONDS - start)) >&2
  fi
}

step_apt_install() {
  local log=$1
  shift
  local sudo=() noun=packages
  if [ "$(id -u)" -ne 0 ]; then sudo=(sudo); fi
  if [ $# -eq 1 ]; then noun=package; fi
  # sudo closes every descriptor but the standard ones and resets the environment, so the
  # redirections and the variable are made on root's side. apt's status lines, the progress,
  # go to the pipe; everything apt and dpkg print goes to the log. Nothing is read from the
  # terminal (sudo asks for a password on /dev/tty): apt, given a terminal, sets its modes,
  # which stops it when it runs outside the terminal's foreground, as under timeout(1).
  local step_detail="$*"
  # shellcheck disable=SC2016 # expanded by the shell that runs as root
  step_run apt "$log" "Installing $# $noun" "Installed $# $noun" \
    "${sudo[@]}" sh -c 'log=$1; shift
      export DEBIAN_FRONTEND=noninteractive
      exec 3>&1 >>"$log" 2>&1
      apt-get update -q -o APT::Status-Fd=3 &&
        apt-get install -y -q --no-install-recommends -o APT::Status-Fd=3 -o Dpkg::Use-Pty=0 "$@"' \
    sh "$log" "$@" </dev/null
}

# Passes ctest's lines on, and names the running tests when it has been quiet for a while.
step_watch_follow() {
  local line='' part='' rc=0 wait=0 last=$SECONDS names n
  local -A running=()
  while :; do
    wait=$((last + step_interval - SECONDS))
    if [ "$wait" -lt 1 ]; then wait=1; fi
    rc=0
    IFS= read -r -t "$wait" part || rc=$?
    line+=$part
    if [ "$rc" -le 128 ]; then
      if [ "$rc" -ne 0 ] && [ -z "$line" ]; then break; fi
      printf '%s\n' "$line"
      if [[ $line =~ ^\ +Start\ +([0-9]+):\ (.*)$ ]]; then
        running[${BASH_REMATCH[1]}]=${BASH_REMATCH[2]}
      elif [[ $line =~ Test\ +\#([0-9]+):\  ]]; then
        unset "running[${BASH_REMATCH[1]}]"
      fi
      line=''
      last=$SECONDS
      if [ "$rc" -ne 0 ]; then break; fi
    elif [ $((SECONDS - last)) -ge "$step_interval" ] && [ ${#running[@]} -gt 0 ]; then
      names=''
      for n in "${!running[@]}"; do names+=${names:+, }${running[$n]}; done
      printf 'Still running after %d s without a line: %s\n' $((SECONDS - last)) "$names"
      last=$SECONDS
    fi
  done
}

step_watch_tests() {
  local status=0 errexit=0
  if [[ $- == *e* ]]; then errexit=1; fi
  set +e
  "$@" | step_watch_follow
  status=${PIPESTATUS[0]}
  if [ "$errexit" = 1 ]; then set -e; fi
  return "$status"
}
