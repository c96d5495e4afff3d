#!/bin/sh
# pelmorix-upload-check.sh: check one uploaded ZIP archive with Pelmorix and tell the
# BBS whether to keep it. It fails closed: an archive it could not check is rejected.
#
# usage: pelmorix-upload-check.sh [-f CONF] [-a] [-k] [-u] [-x] [-q DIR] [-l LOG] [-c LOG] FILE
#
#   -f CONF  read the options from CONF first (default: $PELMORIX_UPLOAD_CONF, else
#            /etc/pelmorix/upload-check.conf when it exists); the options given on
#            the command line come after it and win
#   -a       also clear the hidden, system and read-only bits of MS-DOS entries (/N)
#   -k       check a private copy and leave FILE exactly as it came (for a BBS that
#            must not have the upload changed under it); without -k the upload itself
#            is cleaned in place
#   -u       accept, unchecked, an archive Pelmorix cannot read ("Not a ZIP file or
#            bad ZIP file."); without -u such an archive is rejected
#   -x       strict cleaning (/X): also remove what UTF-8 and VT-style terminals act
#            on, for callers on such terminals; it costs CP437 text (the letters
#            0x80-0x9F, the box-drawing byte C2 before them, ENQ), see pelmorix(1)
#   -q DIR   move every rejected upload into DIR (made with mode 0700 when missing),
#            byte for byte as it came; a name already there gets .1, .2 ... added
#   -l LOG   append to the impropriety log LOG (/L)
#   -c LOG   append the cleaned comments to the comment log LOG (/C)
#
# The configuration file holds one setting a line, "name = value", with blank lines
# and lines starting with # left out:
#
#   attributes = yes        (-a)         quarantine = DIR     (-q)
#   keep = yes              (-k)         log = LOG            (-l)
#   unchecked = yes         (-u)         comment_log = LOG    (-c)
#   strict = yes            (-x)
#
# A BBS whose command-line field is short needs only "pelmorix-upload-check.sh FILE".
# A file that cannot be read or holds anything else rejects every upload (exit 2).
#
# FILE is one argument. A caller that splits its command line at blanks hands a name
# with blanks over in pieces: the pieces joined with single blanks are taken for the
# upload, which is rejected unchecked (exit 2) and quarantined with -q.
#
# Exit status:
#   0  accepted: nothing found, comments or ANSI sequences cleaned, attribute bits
#      cleared (levels 1 to 4); with -u also an archive Pelmorix cannot read
#   1  rejected: a keyboard reassignment was found (level 5)
#   2  rejected, not checked: Pelmorix cannot read the archive (without -u), could not
#      open it, or a disk error ended its run; a name that came in pieces; or bad
#      usage or configuration, FILE is no regular file, Pelmorix is missing
#
# Standard output carries Pelmorix's banner and report line, then, for a rejected
# upload, one line for the uploader saying why. Standard error carries the notes for
# the sysop. Pelmorix runs with /B /E and with /M (read archives from their end, as ZIP
# readers do), which a Pelmorix without that switch ignores. With -x it runs with /X too,
# and a Pelmorix that does not list /X in its usage text rejects the upload unchecked.
# The program is $PELMORIX when set, else pelmorix from the PATH. PXPARM is ignored:
# the options above are the whole configuration.

LC_ALL=C
export LC_ALL
unset PXPARM

prog=${0##*/}
# Notes for the sysop, without a name in front: a BBS that logs them adds its own.
note() { printf '%s\n' "$*" >&2; }
# The uploader's line, in the CR LF of the report line before it.
tell() { printf '%s\r\n' "$*"; }

usage() {
	note "usage: $prog [-f CONF] [-a] [-k] [-u] [-x] [-q DIR] [-l LOG] [-c LOG] FILE"
	exit 2
}

attrs='' keep='' unchecked='' strict='' qdir='' implog='' comlog=''

# Reads the settings of the configuration file $1; anything it cannot take ends the
# check with exit 2, as a bad option does.
read_conf() {
	if [ ! -f "$1" ] || [ ! -r "$1" ]; then
		note "cannot read the configuration file $1"
		exit 2
	fi
	lineno=0
	while IFS= read -r line || [ -n "$line" ]; do
		lineno=$((lineno + 1))
		line=$(printf '%s' "$line" | sed 's/^[[:space:]]*//; s/[[:space:]]*$//')
		case $line in
		'' | '#'*) continue ;;
		*=*) ;;
		*)
			note "$1:$lineno: not a setting: $line"
			exit 2
			;;
		esac
		key=$(printf '%s' "${line%%=*}" | sed 's/[[:space:]]*$//')
		value=$(printf '%s' "${line#*=}" | sed 's/^[[:space:]]*//')
		case $key in
		attributes | keep | unchecked | strict)
			case $value in
			yes) flag=1 ;;
			no) flag='' ;;
			*)
				note "$1:$lineno: $key takes yes or no: $value"
				exit 2
				;;
			esac
			case $key in
			attributes) attrs=$flag ;;
			keep) keep=$flag ;;
			strict) strict=$flag ;;
			*) unchecked=$flag ;;
			esac
			;;
		quarantine) qdir=$value ;;
		log) implog=$value ;;
		comment_log) comlog=$value ;;
		*)
			note "$1:$lineno: unknown setting: $key"
			exit 2
			;;
		esac
	done <"$1"
}

# The configuration file comes first, wherever -f stands, so that the command line wins.
conf=${PELMORIX_UPLOAD_CONF:-/etc/pelmorix/upload-check.conf}
conf_given=''
while getopts f:akuxq:l:c: opt; do
	case $opt in
	f) conf=$OPTARG conf_given=1 ;;
	a | k | u | x | q | l | c) ;;
	*) usage ;;
	esac
done
if [ -n "$conf_given" ] || [ -n "${PELMORIX_UPLOAD_CONF:-}" ] || [ -e "$conf" ]; then
	read_conf "$conf"
fi
OPTIND=1
while getopts f:akuxq:l:c: opt; do
	case $opt in
	f) ;;
	a) attrs=1 ;;
	k) keep=1 ;;
	u) unchecked=1 ;;
	x) strict=1 ;;
	q) qdir=$OPTARG ;;
	l) implog=$OPTARG ;;
	c) comlog=$OPTARG ;;
	*) usage ;;
	esac
done
shift $((OPTIND - 1))
[ $# -ge 1 ] || usage
pieces=$#
# A caller that splits at blanks (and only there) is undone by joining with one blank.
file=$1
shift
for piece in "$@"; do file="$file $piece"; done

# shellcheck source-path=SCRIPTDIR source=pelmorix-common.sh
. "$(dirname "$0")/pelmorix-common.sh"
[ -z "$implog" ] || implog=$(log_path "$implog") || exit 2
[ -z "$comlog" ] || comlog=$(log_path "$comlog") || exit 2
find_pelmorix

# Moves the rejected upload into the quarantine, as it came: the copy taken before
# cleaning, or with -k the untouched upload itself.
quarantine() {
	[ -n "$qdir" ] || return 0
	if [ ! -d "$qdir" ]; then
		(umask 077 && mkdir -p -- "$qdir") || {
			note "cannot make the quarantine folder $qdir; the upload stays at $file"
			return 1
		}
	fi
	target=$qdir/$base
	n=1
	while [ -e "$target" ] || [ -L "$target" ]; do
		target=$qdir/$base.$n
		n=$((n + 1))
	done
	if [ -n "$original" ]; then
		mv -- "$original" "$target" && rm -f -- "$file"
	else
		mv -- "$file" "$target"
	fi || {
		note "could not move the upload to $target; it stays at $file"
		return 1
	}
	note "moved to $target"
}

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

if [ "$pieces" -gt 1 ]; then
	# Never checked: the caller may have split the name anywhere it held a blank, and
	# a shell may have seen it whole. Kept as evidence all the same.
	note "rejected, not checked: its name came as $pieces arguments (it holds blanks): $file"
	tell "Upload rejected: it could not be checked."
	original=''
	quarantine
	exit 2
fi

# A Pelmorix without /X would ignore it, as it ignores every unknown switch letter, and
# check less than was asked for: it must list /X in its usage text. It is asked in an
# empty folder, where a program that takes --help for a file spec finds nothing.
if [ -n "$strict" ]; then
	probe=$(mktemp -d "${TMPDIR:-/tmp}/pelmorix.XXXXXX") || exit 2
	usage_text=$(cd -- "$probe" && "$pelmorix" --help </dev/null 2>/dev/null)
	rmdir -- "$probe"
	case $usage_text in
	*"   /X "*) ;;
	*)
		note "rejected, not checked: $pelmorix has no strict cleaning (/X): $file"
		tell "Upload rejected: it could not be checked."
		original=''
		quarantine
		exit 2
		;;
	esac
fi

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

work='' moved='' original=''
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
# The verdict is the exit status: the script never ends by a signal, which a caller
# could read as success.
trap 'exit 2' HUP INT TERM

if [ -n "$keep" ]; then
	work=$(mktemp -d "${TMPDIR:-/tmp}/pelmorix.XXXXXX") || exit 2
	if ! { cp -- "$file" "$work/$name" && chmod u+w -- "$work/$name"; }; then
		note "not checked: could not copy $file"
		tell "Upload rejected: it could not be checked."
		exit 2
	fi
else
	# Beside the upload, so that a hard link reaches the very same file; where the
	# file system has no hard links, the upload is moved in and back out again.
	work=$(mktemp -d "$dir/.pelmorix.XXXXXX") || {
		note "not checked: cannot make a work folder beside $file"
		work=''
		exit 2
	}
	if [ -n "$qdir" ]; then
		# Cleaning changes the upload itself, so the quarantine gets this copy.
		original=$work/original
		if ! cp -p -- "$file" "$original"; then
			note "not checked: could not keep a copy of $file for the quarantine"
			tell "Upload rejected: it could not be checked."
			exit 2
		fi
		# Reading it moved the upload's access time; the copy kept the old one.
		touch -a -r "$original" -- "$file" 2>/dev/null
	fi
	if ! ln -- "$file" "$work/$name" 2>/dev/null; then
		mv -- "$file" "$work/$name" || exit 2
		moved=1
	fi
fi

set -- /B /E /M
[ -z "$attrs" ] || set -- "$@" /N
[ -z "$strict" ] || set -- "$@" /X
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
	note "rejected: keyboard reassignment in $file"
	tell "Upload rejected: its comments held a keyboard reassignment."
	quarantine
	exit 1
	;;
6)
	case $out in
	*"Pelmorix Terminated Abnormally."*) why="a disk error ended the check" ;;
	*"*** Unable To Open!"*) why="Pelmorix could not open it" ;;
	*"Not a ZIP file or bad ZIP file."*)
		if [ -n "$unchecked" ]; then
			note "passed unchecked: not a ZIP archive Pelmorix can read: $file"
			exit 0
		fi
		why="not a ZIP archive Pelmorix can read (-u accepts such archives unchecked)"
		;;
	*) why="Pelmorix ended with exit code 6" ;;
	esac
	;;
*) why="Pelmorix ended with exit code $level" ;;
esac
note "rejected, not checked: $why: $file"
tell "Upload rejected: it could not be checked."
quarantine
exit 2
