#!/bin/sh
# pelmorix-watch.sh: check the new archives of upload folders that no BBS tester sees
# (FTP uploads, a BBS without an upload hook), each with pelmorix-upload-check.sh,
# which cleans it in place or moves a rejected one into its quarantine. Started by
# pelmorix-watch.path whenever a file in a folder is closed after writing.
#
# usage: pelmorix-watch.sh [-i] [-s SECONDS] [-d STATE] [-f CONF] FOLDER...
#
#   -i          record the archives already there as seen, without checking them (the
#               nightly sweep covers them), then watch
#   -s SECONDS  an archive is checked once it has not changed for this long (default
#               2), so that one still being written is not taken for a damaged one
#   -d STATE    the folder that keeps the list of archives seen (default:
#               $STATE_DIRECTORY, which systemd sets, else /var/lib/pelmorix-watch)
#   -f CONF     the upload check's configuration file (its -f)
#
# An archive is a regular file (not a dot file, not a link) whose name ends in .zip
# in any case, directly in a FOLDER. Each is checked once: it is recorded, as it is
# after the check, by device, inode, size, modification and status-change time. The folders are looked at again until
# a look finds nothing new. The exit status is 0, or 2 when a folder or the state
# could not be used; a rejected archive is reported on standard error (the journal
# under systemd), not in the exit status.

LC_ALL=C
export LC_ALL
unset PXPARM

prog=${0##*/}
note() { printf '%s: %s\n' "$prog" "$*" >&2; }
usage() {
	note "usage: $prog [-i] [-s SECONDS] [-d STATE] [-f CONF] FOLDER..."
	exit 2
}

init='' settle=2 state=${STATE_DIRECTORY:-/var/lib/pelmorix-watch} conf=''
while getopts is:d:f: opt; do
	case $opt in
	i) init=1 ;;
	s) settle=$OPTARG ;;
	d) state=$OPTARG ;;
	f) conf=$OPTARG ;;
	*) usage ;;
	esac
done
shift $((OPTIND - 1))
[ $# -ge 1 ] || usage
case $settle in
'' | *[!0-9]*)
	note "-s takes a number of seconds: $settle"
	exit 2
	;;
esac
# systemd may give several state folders, separated by colons: the first is ours.
state=${state%%:*}
check=$(dirname "$0")/pelmorix-upload-check.sh
for folder in "$@"; do
	if [ ! -d "$folder" ]; then
		note "not a folder: $folder"
		exit 2
	fi
done
if ! { mkdir -p -- "$state" && : >>"$state/seen"; }; then
	note "cannot keep the list of archives seen in $state"
	exit 2
fi

# One line per archive not seen yet: its key, a TAB, its path.
new_archives() {
	for folder in "$@"; do
		for f in "$folder"/*; do
			case ${f##*/} in
			*.[Zz][Ii][Pp]) if [ ! -f "$f" ] || [ -L "$f" ]; then continue; fi ;;
			*) continue ;;
			esac
			key=$(stat -c '%d:%i:%s:%Y:%Z' -- "$f" 2>/dev/null) || continue
			grep -qxF -- "$key" "$state/seen" || printf '%s\t%s\n' "$key" "$f"
		done
	done
}

tab=$(printf '\t')
while :; do
	new_archives "$@" >"$state/new" || exit 2
	[ -s "$state/new" ] || break
	waiting=''
	now=$(date +%s)
	while IFS=$tab read -r key f; do
		if [ -z "$init" ]; then
			mtime=${key%:*}
			mtime=${mtime##*:}
			if [ $((now - mtime)) -lt "$settle" ]; then
				waiting=1
				continue
			fi
			if [ -n "$conf" ]; then
				sh "$check" -f "$conf" "$f" </dev/null >/dev/null
			else
				sh "$check" "$f" </dev/null >/dev/null
			fi
			case $? in
			0) ;;
			1) note "rejected (keyboard reassignment): $f" ;;
			*) note "rejected (not checked): $f" ;;
			esac
			# Recorded as it is after the check (cleaning changes its status time); an
			# archive moved to the quarantine is not recorded, so that a file that
			# comes to have its inode later is not taken for it.
			[ -e "$f" ] || continue
			key=$(stat -c '%d:%i:%s:%Y:%Z' -- "$f" 2>/dev/null) || continue
		fi
		printf '%s\n' "$key" >>"$state/seen"
	done <"$state/new"
	init=''
	[ -z "$waiting" ] || sleep 1
done
rm -f -- "$state/new"
exit 0
