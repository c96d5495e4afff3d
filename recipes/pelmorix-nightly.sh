#!/bin/sh
# pelmorix-nightly.sh: sweep whole file areas with Pelmorix, unattended, and log every
# impropriety it removes.
#
# usage: pelmorix-nightly.sh [-a] -l LOG [-c LOG] AREA...
#
#   -a       also clear the hidden, system and read-only bits of MS-DOS entries (/N)
#   -l LOG   the impropriety log (/L), required: the sweep is run for its log
#   -c LOG   also append the cleaned comments to the comment log LOG (/C)
#
# Every folder under each AREA (dot folders excepted) that holds at least one *.zip
# file, in any case, gets one run of
#
#   pelmorix /B /E [/N] /L<log> [/C<log>] sub\folder\*.ZIP
#
# from the AREA, after a line "== folder" on standard output. The exit status is
# the highest level of all runs (0 when there was nothing to look at; see pelmorix(1)):
# 5 means keyboard reassignments were removed somewhere, 6 that some archive was bad
# or could not be opened. A run that ends with any other code counts as 6, with a note
# on standard error. Folder names that hold a newline are not supported.
#
# The program is $PELMORIX when set, else pelmorix from the PATH. PXPARM is ignored.

LC_ALL=C
export LC_ALL
unset PXPARM

prog=${0##*/}
note() { printf '%s: %s\n' "$prog" "$*" >&2; }
usage() {
	note "usage: $prog [-a] -l LOG [-c LOG] AREA..."
	exit 2
}

attrs='' implog='' comlog=''
while getopts al:c: opt; do
	case $opt in
	a) attrs=1 ;;
	l) implog=$OPTARG ;;
	c) comlog=$OPTARG ;;
	*) usage ;;
	esac
done
shift $((OPTIND - 1))
if [ $# -lt 1 ] || [ -z "$implog" ]; then usage; fi

# Each run happens inside its folder, so log names are made absolute; Pelmorix ends a
# log name at a blank and turns backslashes into slashes, so neither may stand in it.
log_path() {
	case $1 in
	*[[:space:][:cntrl:]\\]*)
		note "log name must not hold blanks, control characters or backslashes: $1"
		exit 2
		;;
	/*) printf '%s' "$1" ;;
	*) printf '%s/%s' "$PWD" "$1" ;;
	esac
}
implog=$(log_path "$implog") || exit 2
[ -z "$comlog" ] || comlog=$(log_path "$comlog") || exit 2

pelmorix=${PELMORIX:-pelmorix}
case $pelmorix in
*/*) [ "${pelmorix#/}" != "$pelmorix" ] || pelmorix=$PWD/$pelmorix ;;
esac
if ! command -v "$pelmorix" >/dev/null 2>&1; then
	note "cannot find the program $pelmorix"
	exit 2
fi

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
bs=$(printf '\134')
run_pelmorix() {
	(
		case $2 in
		.) spec='*.ZIP' && cd -- "$1" ;;
		*[!A-Za-z0-9._~+/-]*) spec='*.ZIP' && cd -- "$1/$2" ;;
		*) spec="$(printf '%s\n' "${2#./}" | sed 's|/|\\|g')$bs*.ZIP" && cd -- "$1" ;;
		esac || exit 2
		set -- /B /E
		[ -z "$attrs" ] || set -- "$@" /N
		set -- "$@" "/L$implog"
		[ -z "$comlog" ] || set -- "$@" "/C$comlog"
		exec "$pelmorix" "$@" "$spec"
	)
}

highest=0
for area in "$@"; do
	folders=$(cd -- "$area" && find . -name '.?*' -prune -o -type d -print | sort) || exit 2
	while IFS= read -r folder; do
		case $folder in
		.) where=$area ;;
		*) where=${area%/}/${folder#./} ;;
		esac
		has_archives "$where" || continue
		printf '== %s\n' "$where"
		level=0
		run_pelmorix "$area" "$folder" || level=$?
		case $level in
		[0-6]) ;;
		*)
			note "pelmorix ended with exit code $level in $where"
			level=6
			;;
		esac
		[ "$level" -le "$highest" ] || highest=$level
	done <<EOF
$folders
EOF
done
exit "$highest"
