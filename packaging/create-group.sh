#!/bin/sh
# Creates the group velun after `cmake --install`, with systemd-sysusers when the
# system has it, and the shared settings' directory /var/lib/velun-shared.
# Usage: create-group.sh [path/to/sysusers.d/velun.conf]
set -eu
conf=${1:-/usr/lib/sysusers.d/velun.conf}
if [ "$(id -u)" -ne 0 ]; then
  echo "create-group.sh: not root; create the group velun yourself (groupadd --system velun)" >&2
  exit 0
fi
if ! getent group velun >/dev/null 2>&1; then
  if command -v systemd-sysusers >/dev/null 2>&1 && [ -f "$conf" ]; then
    systemd-sysusers "$conf"
  else
    groupadd --system velun
  fi
  echo "created the group velun; add users with: usermod -aG velun USER"
fi
# The shared settings' directory, as the package's tmpfiles.d entry makes it.
if [ ! -d /var/lib/velun-shared ]; then
  install -d -m 2770 -o root -g velun /var/lib/velun-shared
fi
