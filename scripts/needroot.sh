# Sourced by the scripts that need root: they install packages, and start the test servers under their
# own system users (dovecot, mail, firebird) with files handed to those users. Run by another user, such a
# script stops at once, before it has changed anything, and says how to run it.
if [ "$(id -u)" != 0 ]; then
  echo "$(basename "$0"): run as root or with sudo: sudo bash scripts/$(basename "$0")${*:+ $*}" >&2
  exit 1
fi
