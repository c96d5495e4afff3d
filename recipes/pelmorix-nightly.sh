#!/bin/sh
# pelmorix-nightly.sh: sweep whole file areas with Pelmorix, unattended, and log every
# impropriety it removes.
#
# usage: pelmorix-nightly.sh [-a] [-j N] -l LOG [-c LOG] AREA...
#
#   -a       also clear the hidden, system and read-only bits of MS-DOS entries (/N)
#   -j N     run up to N folders at once (default: the number of processors)
#   -l LOG   the impropriety log (/L), required: the sweep is run for its log
#   -c LOG   also append the cleaned comments to the comment log LOG (/C)
#
# Every folder under each AREA (dot folders excepted) that holds at least one *.zip
# file, in any case, gets one run of
#
#   pelmorix /B /E /M [/N] /L<log> [/C<log>] sub\folder\*.ZIP
#
# from the AREA, after a line "== folder" on standard output (/M: read archives from
# their end, as ZIP readers do; a Pelmorix without that switch ignores it). Runs that
# go on at the same time write their report and logs to files of their own, which
# are passed on in folder order when all are done, so the output and the logs are
# those of one run after another.
#
# The exit status combines the levels of all runs (see pelmorix(1)) in folder order,
# as Pelmorix combines archives within one run: a 5 (keyboard reassignments removed)
# counts whatever came before; a 6 (an archive bad or not opened) counts only over 0
# to 3, so that it never hides a 4 or a 5; otherwise the higher level counts. 0 means
# there was nothing to look at. A run that ends with any other code counts as a 6,
# with a note on standard error. Folder names that hold a newline are not supported.
#
# The program is $PELMORIX when set, else pelmorix from the PATH. PXPARM is ignored.

LC_ALL=C
export LC_ALL
unset PXPARM

prog=${0##*/}
note() { printf '%s: %s\n' "$prog" "$*" >&2; }
usage() {
	note "usage: $prog [-a] [-j N] -l LOG [-c LOG] AREA..."
	exit 2
}

attrs='' jobs='' jobs_given='' implog='' comlog=''
while getopts aj:l:c: opt; do
	case $opt in
	a) attrs=1 ;;
	j) jobs=$OPTARG jobs_given=1 ;;
	l) implog=$OPTARG ;;
	c) comlog=$OPTARG ;;
	*) usage ;;
	esac
done
shift $((OPTIND - 1))
if [ $# -lt 1 ] || [ -z "$implog" ]; then usage; fi
if [ -z "$jobs_given" ]; then
	jobs=$(nproc 2>/dev/null || getconf _NPROCESSORS_ONLN 2>/dev/null || echo 1)
	case $jobs in
	'' | *[!0-9]* | 0*) jobs=1 ;;
	esac
fi
case $jobs in
'' | *[!0-9]* | 0*)
	note "-j takes a number of at least 1: $jobs"
	exit 2
	;;
esac

# shellcheck source-path=SCRIPTDIR source=pelmorix-common.sh
. "$(dirname "$0")/pelmorix-common.sh"
implog=$(log_path "$implog") || exit 2
[ -z "$comlog" ] || comlog=$(log_path "$comlog") || exit 2
find_pelmorix

for area in "$@"; do
	if [ ! -d "$area" ]; then
		note "not a folder: $area"
		exit 2
	fi
done

# True when the folder holds a regular file (not a dot file, not a link) whose name
# ends in .zip in any case: the folders where *.ZIP cannot come up empty.
has_archives() {
	for f in "$1"/*; do
		case ${f##*/} in
		*.[Zz][Ii][Pp]) [ -f "$f" ] && [ ! -L "$f" ] && return 0 ;;
		esac
	done
	return 1
}

# One run for one folder, started in the area so that the comment log names each
# archive by its folder within the area (b\c\GAME.ZIP); a folder whose path holds
# characters a file spec cannot carry is run from inside instead, as plain *.ZIP.
# $3 and $4 are the logs the run writes.
bs=$(printf '\134')
run_pelmorix() {
	(
		case $2 in
		.) spec='*.ZIP' && cd -- "$1" ;;
		*[!A-Za-z0-9._~+/-]*) spec='*.ZIP' && cd -- "$1/$2" ;;
		*) spec="$(printf '%s\n' "${2#./}" | sed 's|/|\\|g')$bs*.ZIP" && cd -- "$1" ;;
		esac || exit 2
		imp=$3 com=$4
		set -- /B /E /M
		[ -z "$attrs" ] || set -- "$@" /N
		set -- "$@" "/L$imp"
		[ -z "$com" ] || set -- "$@" "/C$com"
		exec "$pelmorix" "$@" "$spec"
	)
}

# Levels combined as Pelmorix combines them within one run.
combine() {
	case $2 in
	5) echo 5 ;;
	6) if [ "$1" -lt 4 ]; then echo 6; else echo "$1"; fi ;;
	*) if [ "$2" -gt "$1" ]; then echo "$2"; else echo "$1"; fi ;;
	esac
}

# Sweeps folder number $1 of the list, whose line is $2; the areas follow. Prints its
# header and report, and keeps its level in $work/level.N (none when the folder holds
# no archive).
sweep_folder() {
	number=$1
	area_number=${2%% *}
	folder=${2#* }
	shift 2
	eval "area=\${$area_number}"
	case $folder in
	.) where=$area ;;
	*) where=${area%/}/${folder#./} ;;
	esac
	has_archives "$where" || return 0
	printf '== %s\n' "$where"
	level=0
	run_pelmorix "$area" "$folder" "$imp_target" "$com_target" || level=$?
	case $level in
	[0-6]) ;;
	*)
		note "pelmorix ended with exit code $level in $where"
		level=6
		;;
	esac
	echo "$level" >"$work/level.$number"
}

# Appends the entries of one run ($1) to a log ($2) as Pelmorix appends: a log whose
# owner write bit is clear is left alone, and a run of Ctrl-Z that an MS-DOS editor
# left at its end goes first.
append_log() {
	if [ -f "$2" ]; then
		[ -n "$(find "$2" -prune -perm -u=w)" ] || return 0
		tail_hex=$(tail -c 128 -- "$2" | od -An -v -tx1 | tr -d ' \n')
		kept=$(printf '%s' "$tail_hex" | sed 's/\(1a\)*$//')
		marks=$(((${#tail_hex} - ${#kept}) / 2))
		if [ "$marks" -gt 0 ]; then
			size=$(wc -c <"$2")
			dd if=/dev/null of="$2" bs=1 seek=$((size - marks)) 2>/dev/null
		fi
	fi
	cat -- "$1" >>"$2" 2>/dev/null
}

work=$(mktemp -d "${TMPDIR:-/tmp}/pelmorix-nightly.XXXXXX") || exit 2
# shellcheck disable=SC2317 # run by the trap
cleanup() {
	# shellcheck disable=SC2086 # a list of process numbers
	[ -z "$workers" ] || kill $workers 2>/dev/null
	rm -rf -- "$work"
}
workers=''
trap cleanup EXIT
trap 'exit 2' HUP INT TERM

# The folder list, one line each: the area's number among the arguments, a blank,
# the folder within the area.
n=0
for area in "$@"; do
	n=$((n + 1))
	(cd -- "$area" && find . -name '.?*' -prune -o -type d -print) | sort | sed "s/^/$n /" >>"$work/folders" || exit 2
done
total=$(wc -l <"$work/folders")
[ "$jobs" -le "$total" ] || jobs=$total
[ "$jobs" -ge 1 ] || jobs=1

if [ "$jobs" -eq 1 ]; then
	# One folder after another, straight to the real logs and standard output.
	imp_target=$implog com_target=$comlog
	index=0
	while IFS= read -r line; do
		index=$((index + 1))
		sweep_folder "$index" "$line" "$@"
	done <"$work/folders"
else
	# Worker k takes folders k, k+N, k+2N ... Pelmorix appends to a log without
	# locking it, so each folder's run has logs of its own until all are done.
	k=0
	while [ "$k" -lt "$jobs" ]; do
		k=$((k + 1))
		(
			index=0
			while IFS= read -r line; do
				index=$((index + 1))
				[ $(((index - 1) % jobs + 1)) -eq "$k" ] || continue
				imp_target=$work/imp.$index
				com_target=''
				[ -z "$comlog" ] || com_target=$work/com.$index
				sweep_folder "$index" "$line" "$@" >"$work/out.$index" 2>"$work/err.$index"
			done <"$work/folders"
		) &
		workers="$workers $!"
	done
	wait
	workers=''
	index=0
	while [ "$index" -lt "$total" ]; do
		index=$((index + 1))
		[ ! -f "$work/out.$index" ] || cat -- "$work/out.$index"
		[ ! -s "$work/err.$index" ] || cat -- "$work/err.$index" >&2
		[ ! -s "$work/imp.$index" ] || append_log "$work/imp.$index" "$implog"
		[ -z "$comlog" ] || [ ! -s "$work/com.$index" ] || append_log "$work/com.$index" "$comlog"
	done
fi

highest=0
index=0
while [ "$index" -lt "$total" ]; do
	index=$((index + 1))
	[ -f "$work/level.$index" ] || continue
	highest=$(combine "$highest" "$(cat -- "$work/level.$index")")
done
exit "$highest"
