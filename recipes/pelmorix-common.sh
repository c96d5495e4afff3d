# Shared by pelmorix-upload-check.sh and pelmorix-nightly.sh, which source it from the folder
# they stand in; install it beside them. It expects the caller's note() for messages.

# Pelmorix takes a log name up to the next blank and turns backslashes into slashes, and the
# scripts run it in a folder of its own, so a log name is made absolute and must be plain.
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

# Sets pelmorix to the program to run ($PELMORIX, else pelmorix on the PATH), a relative path
# made absolute; exits 2 when it cannot be found.
find_pelmorix() {
	pelmorix=${PELMORIX:-pelmorix}
	case $pelmorix in
	*/*) [ "${pelmorix#/}" != "$pelmorix" ] || pelmorix=$PWD/$pelmorix ;;
	esac
	if ! command -v "$pelmorix" >/dev/null 2>&1; then
		note "cannot find the program $pelmorix"
		exit 2
	fi
}
