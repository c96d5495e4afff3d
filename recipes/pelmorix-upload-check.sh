#!/bin/sh
# pelmorix-upload-check.sh: check one uploaded ZIP archive with Pelmorix and tell the
# BBS whether to keep it.
#
# usage: pelmorix-upload-check.sh [-a] [-k] [-q DIR] [-l LOG] [-c LOG] FILE
#
#   -a       also clear the hidden, system and read-only bits of MS-DOS entries (/N)
#   -k       check a private copy and leave FILE exactly as it came (for a BBS that
#            must not have the upload changed under it); without -k the upload itself
#            is cleaned in place
#   -q DIR   move a rejected upload into DIR (made with mode 0700 when missing); a
#            name already there gets .1, .2 ... added
#   -l LOG   append to the impropriety log LOG (/L)
#   -c LOG   append the cleaned comments to the comment log LOG (/C)
#
# Exit status:
#   0  accepted: nothing found, comments or ANSI sequences cleaned, attribute bits
#      cleared (levels 1 to 4); also an archive Pelmorix cannot walk ("Not a ZIP file
#      or bad ZIP file.", level 6), which passes unchecked with a note on stderr
#   1  rejected: a keyboard reassignment was found (level 5); moved to DIR with -q
#   2  not checked: bad usage, FILE is no regular file, Pelmorix is missing, the
#      archive could not be opened, or a disk error ended the run
#
# Pelmorix's own report goes to standard output, this script's notes to standard error.
# The program is $PELMORIX when set, else pelmorix from the PATH. PXPARM is ignored:
# the options above are the whole configuration.

LC_ALL=C
export LC_ALL
unset PXPARM

prog=${0##*/}
note() { printf '%s: %s\n' "$prog" "$*" >&2; }
usage() {
	note "usage: $prog [-a] [-k] [-q DIR] [-l LOG] [-c LOG] FILE"
	exit 2
}

attrs='' keep='' qdir='' implog='' comlog=''
while getopts akq:l:c: opt; do
	case $opt in
	a) attrs=1 ;;
	k) keep=1 ;;
	q) qdir=$OPTARG ;;
	l) implog=$OPTARG ;;
	c) comlog=$OPTARG ;;
	*) usage ;;
	esac
done
shift $((OPTIND - 1))
[ $# -eq 1 ] || usage
file=$1

# Pelmorix takes a log name up to the next blank and turns backslashes into slashes,
# and it runs in a work folder of its own, so a log name must be absolute and plain.
log_path() {
	case $1 in
	'' | *[[:space:][:cntrl:]\\]*)
		note "log name must not be empty or hold blanks, control characters or backslashes: $1"
		exit 2
		;;
	/*) printf '%s' "$1" ;;
	*) printf '%s/%s' "$PWD" "$1" ;;
	esac
}
[ -z "$implog" ] || implog=$(log_path "$implog") || exit 2
[ -z "$comlog" ] || comlog=$(log_path "$comlog") || exit 2

pelmorix=${PELMORIX:-pelmorix}
case $pelmorix in
*/*) [ "${pelmorix#/}" != "$pelmorix" ] || pelmorix=$PWD/$pelmorix ;;
esac
if ! command -v "$pelmorix" >/dev/null 2>&1; then
	note "cannot find the program $pelmorix"
	exit 2
fi

if [ ! -f "$file" ] || [ -L "$file" ]; then
	note "not a regular file: $file"
	exit 2
fi
case $file in
*/*)
	dir=${file%/*}
	base=${file##*/}
	;;
*)
	dir=.
	base=$file
	;;
esac
[ -n "$dir" ] || dir=/

# Pelmorix finds its archive by a file spec: blanks split specs, a slash starts a
# switch, wildcards and case-blind matching could find another file, a dot file is
# never matched and a name without a dot gets .ZIP added. So the archive is given to
# it alone in a fresh folder, under its own name made plain: other characters become
# "_", leading and trailing dots go, and a name left without a dot gets .ZIP.
name=$(printf '%s' "$base" | tr -c 'A-Za-z0-9._~+-' '_')
while :; do
	case $name in
	.*) name=${name#.} ;;
	*.) name=${name%.} ;;
	*) break ;;
	esac
done
case $name in
'') name=UPLOAD.ZIP ;;
*.*) ;;
*) name=$name.ZIP ;;
esac

work='' moved=''
# shellcheck disable=SC2317 # run by the trap
cleanup() {
	if [ -n "$moved" ] && [ -e "$work/$name" ]; then
		# Never remove a work folder that still holds the upload itself.
		if ! mv -f -- "$work/$name" "$file"; then
			note "could not move the upload back to $file; it is in $work"
			return
		fi
	fi
	[ -z "$work" ] || rm -rf -- "$work"
}
trap cleanup EXIT
trap 'exit 2' HUP INT TERM

if [ -n "$keep" ]; then
	work=$(mktemp -d "${TMPDIR:-/tmp}/pelmorix.XXXXXX") || exit 2
	if ! { cp -- "$file" "$work/$name" && chmod u+w -- "$work/$name"; }; then
		note "could not copy $file"
		exit 2
	fi
else
	# Beside the upload, so that a hard link reaches the very same file; where the
	# file system has no hard links, the upload is moved in and back out again.
	work=$(mktemp -d "$dir/.pelmorix.XXXXXX") || {
		note "cannot make a work folder beside $file"
		work=''
		exit 2
	}
	if ! ln -- "$file" "$work/$name" 2>/dev/null; then
		mv -- "$file" "$work/$name" || exit 2
		moved=1
	fi
fi

set -- /B /E
[ -z "$attrs" ] || set -- "$@" /N
[ -z "$implog" ] || set -- "$@" "/L$implog"
[ -z "$comlog" ] || set -- "$@" "/C$comlog"
out=$(cd -- "$work" && "$pelmorix" "$@" "$name")
level=$?
[ -z "$out" ] || printf '%s\n' "$out"

if [ -n "$moved" ]; then
	mv -f -- "$work/$name" "$file" || exit 2
	moved=''
fi

case $level in
1 | 2 | 3 | 4)
	exit 0
	;;
5)
	if [ -n "$qdir" ]; then
		if [ ! -d "$qdir" ]; then
			(umask 077 && mkdir -p -- "$qdir") || {
				note "rejected, but cannot make the quarantine folder $qdir"
				exit 1
			}
		fi
		target=$qdir/$base
		n=1
		while [ -e "$target" ] || [ -L "$target" ]; do
			target=$qdir/$base.$n
			n=$((n + 1))
		done
		if mv -- "$file" "$target"; then
			note "rejected: keyboard reassignment; moved to $target"
		else
			note "rejected: keyboard reassignment; could not move it to $target"
		fi
	else
		note "rejected: keyboard reassignment"
	fi
	exit 1
	;;
6)
	case $out in
	*"Pelmorix Terminated Abnormally."* | *"*** Unable To Open!"*) ;;
	*"Not a ZIP file or bad ZIP file."*)
		note "passed unchecked: not a ZIP archive that Pelmorix can walk"
		exit 0
		;;
	esac
	;;
esac
note "not checked: Pelmorix ended with exit code $level"
exit 2
