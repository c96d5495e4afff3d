#!/bin/sh
# pelmorix-nightly.sh: sweep whole file areas with Pelmorix, unattended, and log every
# impropriety it removes.
#
# usage: pelmorix-nightly.sh [-a] [-n] [-j N] [-r DIR] -l LOG [-c LOG] AREA...
#
#   -a       also clear the hidden, system and read-only bits of MS-DOS entries (/N)
#   -n       report only: check a private copy of each folder's archives and change
#            nothing, neither the archives nor the logs; the report and the exit
#            status are those the sweep would give
#   -j N     run up to N folders at once (default: the number of processors)
#   -r DIR   write the report into DIR, as pelmorix-sweep-YYYYMMDD-HHMMSS.txt, one file
#            a run (default: the impropriety log's folder); -r - writes none
#   -l LOG   the impropriety log (/L), required: the sweep is run for its log
#   -c LOG   also append the cleaned comments to the comment log LOG (/C)
#
# Every folder under each AREA (dot folders excepted) that holds at least one *.zip
# file, in any case, gets one run of
#
#   pelmorix /B /E /M [/N] /L<log> [/C<log>] sub\folder\*.ZIP
#
# from the AREA, after a line "== folder" (/M: read archives from their end, as ZIP
# readers do; a Pelmorix without that switch ignores it). Runs that go on at the same
# time write their report and logs to files of their own, which are passed on in
# folder order when all are done, so the report file and the logs are those of one
# run after another. The report ends in a summary that names every archive found bad
# or not checked, or says that there was none. Standard output gets the report as it
# comes: with -j 1 the report itself, with more jobs each line as its archive is
# done, after its folder and a colon.
#
# The exit status combines the levels of all runs (see pelmorix(1)) in folder order,
# as Pelmorix combines archives within one run: a 5 (keyboard reassignments removed)
# counts whatever came before; a 6 (an archive bad or not opened) counts only over 0
# to 3, so that it never hides a 4 or a 5; otherwise the higher level counts. 0 means
# there was nothing to look at. A run that ends with any other code counts as a 6,
# with a note on standard error. A report file that cannot be made ends the sweep
# with 2 before anything is looked at. Folder names that hold a newline are not
# supported.
#
# The program is $PELMORIX when set, else pelmorix from the PATH. PXPARM is ignored.

LC_ALL=C
export LC_ALL
unset PXPARM

prog=${0##*/}
note() { printf '%s: %s\n' "$prog" "$*" >&2; }
usage() {
	note "usage: $prog [-a] [-n] [-j N] [-r DIR] -l LOG [-c LOG] AREA..."
	exit 2
}

attrs='' dry='' jobs='' jobs_given='' implog='' comlog='' reports=''
while getopts anj:r:l:c: opt; do
	case $opt in
	a) attrs=1 ;;
	n) dry=1 ;;
	r) reports=$OPTARG ;;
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

# Names as the report shows them: every control byte in caret notation (ESC as ^[),
# so that a folder or archive name cannot rewrite the terminal or forge a line.
caret_awk='BEGIN { for (i = 1; i < 256; i++) ord[sprintf("%c", i)] = i }
function caret(s,    out, i, c, n) {
	out = ""
	for (i = 1; i <= length(s); i++) {
		c = substr(s, i, 1)
		n = ord[c]
		if (n < 32) out = out "^" sprintf("%c", n + 64)
		else if (n == 127) out = out "^?"
		else out = out c
	}
	return out
}'
shown() { printf '%s\n' "$1" | awk "$caret_awk"' { print caret($0) }'; }

# The archives of a folder that *.ZIP finds: regular files (not dot files, not links)
# whose names end in .zip in any case, one a line.
list_archives() {
	for f in "$1"/*; do
		case ${f##*/} in
		*.[Zz][Ii][Pp]) [ -f "$f" ] && [ ! -L "$f" ] && printf '%s\n' "${f##*/}" ;;
		esac
	done
}

# One run for one folder, started in the area so that the comment log names each
# archive by its folder within the area (b\c\GAME.ZIP); a folder whose path holds
# characters a file spec cannot carry is run from inside instead, as plain *.ZIP.
# $3 and $4 are the logs the run writes. With -n the run is made on private copies of
# the folder's archives under $5, laid out alike, and writes no log.
bs=$(printf '\134')
run_pelmorix() {
	(
		from=$1 rel='.'
		case $2 in
		.) spec='*.ZIP' from=$1 ;;
		*[!A-Za-z0-9._~+/-]*) spec='*.ZIP' from=$1/$2 ;;
		*) spec="$(printf '%s\n' "${2#./}" | sed 's|/|\\|g')$bs*.ZIP" rel=${2#./} ;;
		esac
		if [ -n "$dry" ]; then
			source=$from/$rel
			mkdir -p -- "$5/$rel" || exit 2
			list_archives "$source" | while IFS= read -r name; do
				cp -p -- "$source/$name" "$5/$rel/$name" ||
					note "could not copy $(shown "$source/$name") for the report-only run"
			done
			from=$5
		fi
		cd -- "$from" || exit 2
		imp=$3 com=$4
		set -- /B /E /M
		[ -z "$attrs" ] || set -- "$@" /N
		if [ -z "$dry" ]; then
			set -- "$@" "/L$imp"
			[ -z "$com" ] || set -- "$@" "/C$com"
		fi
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

# Each line of standard input, as it comes, after the folder $1 and a colon; empty
# lines are left out. One write a line, so that workers do not mix inside a line.
live_lines() {
	while IFS= read -r line; do
		case $line in
		'' | "$(printf '\r')") ;;
		*) printf '%s: %s\n' "$1" "$line" ;;
		esac
	done
}

# The archives of folder $1 (listed in $2) that the run's report ($3) shows as bad,
# or does not show at all: one line each, "bad: path" or "not checked: path".
bad_archives() {
	awk -v where="$1" "$caret_awk"'
		FILENAME == ARGV[1] { names[++n] = caret($0); next }
		{ lines[++m] = $0 }
		END {
			for (i = 1; i <= n; i++) {
				label = sprintf("%-12s:  ", names[i])
				state = "not checked"
				for (j = 1; j <= m; j++)
					if (substr(lines[j], 1, length(label)) == label) {
						state = (index(lines[j], "Not a ZIP file or bad ZIP file.") ? "bad" : "")
						break
					}
				if (state != "") print state ": " where "/" names[i]
			}
		}' "$2" "$3"
}

# Sweeps folder number $1 of the list, whose line is $2; the areas follow. Writes its
# header and report to $work/out.N and to standard output as they come (with more
# than one job, each line after the folder), the archives bad or not checked to
# $work/bad.N, and its level to $work/level.N (none when the folder holds no archive).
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
	list_archives "$where" >"$work/list.$number"
	[ -s "$work/list.$number" ] || return 0
	label=$(shown "$where")
	out=$work/out.$number
	printf '== %s\n' "$label" >"$out"
	[ "$jobs" -gt 1 ] || cat -- "$out"
	{
		run_pelmorix "$area" "$folder" "$imp_target" "$com_target" "$work/copy.$number"
		echo $? >"$work/rc.$number"
	} | if [ "$jobs" -gt 1 ]; then
		tee -a -- "$out" | live_lines "$label"
	else
		tee -a -- "$out"
	fi
	[ -z "$dry" ] || rm -rf -- "$work/copy.$number"
	level=$(cat -- "$work/rc.$number" 2>/dev/null)
	case $level in
	[0-6]) ;;
	*)
		note "pelmorix ended with exit code ${level:-unknown} in $label"
		level=6
		;;
	esac
	bad_archives "$label" "$work/list.$number" "$out" >"$work/bad.$number"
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

# The report file: made new for this run (never one already there, nor through a
# link), before anything is looked at.
report=''
if [ "$reports" != - ]; then
	[ -n "$reports" ] || reports=${implog%/*}
	[ -n "$reports" ] || reports=/
	stamp=$(date +%Y%m%d-%H%M%S)
	report=$reports/pelmorix-sweep-$stamp.txt
	n=1
	while ! (set -C && : >"$report") 2>/dev/null; do
		if [ ! -d "$reports" ] || [ "$n" -gt 99 ]; then
			note "cannot make a report file in $reports"
			exit 2
		fi
		report=$reports/pelmorix-sweep-$stamp.$n.txt
		n=$((n + 1))
	done
fi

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

if [ -n "$dry" ]; then
	imp_target='' com_target=''
fi
if [ "$jobs" -eq 1 ]; then
	# One folder after another, straight to the real logs.
	[ -n "$dry" ] || imp_target=$implog com_target=$comlog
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
				sweep_folder "$index" "$line" "$@" 2>"$work/err.$index"
			done <"$work/folders"
		) &
		workers="$workers $!"
	done
	wait
	workers=''
	index=0
	while [ "$index" -lt "$total" ]; do
		index=$((index + 1))
		[ ! -s "$work/err.$index" ] || cat -- "$work/err.$index" >&2
		[ -n "$dry" ] || [ ! -s "$work/imp.$index" ] || append_log "$work/imp.$index" "$implog"
		[ -n "$dry" ] || [ -z "$comlog" ] || [ ! -s "$work/com.$index" ] ||
			append_log "$work/com.$index" "$comlog"
	done
fi

highest=0
index=0
: >"$work/bad"
while [ "$index" -lt "$total" ]; do
	index=$((index + 1))
	[ -f "$work/level.$index" ] || continue
	highest=$(combine "$highest" "$(cat -- "$work/level.$index")")
	cat -- "$work/bad.$index" >>"$work/bad"
	[ -z "$report" ] || cat -- "$work/out.$index" >>"$report"
done

# The summary, after the report: every archive found bad or not checked, by name.
count=$(wc -l <"$work/bad" | tr -d ' ')
{
	if [ "$count" -eq 0 ]; then
		echo "== summary: no archive was bad or left unchecked"
	else
		echo "== summary: $count archive(s) bad or not checked"
		cat -- "$work/bad"
	fi
	[ -z "$dry" ] || echo "== report only: nothing was changed"
} >"$work/summary"
cat -- "$work/summary"
if [ -n "$report" ]; then
	cat -- "$work/summary" >>"$report"
	note "report written to $report"
fi
exit "$highest"
