#!/usr/bin/env bash
# Runs every benchmark; each prints its ratio against a baseline measured in the same run.
set -uo pipefail
cd "$(dirname "$0")"
status=0
for b in list.sh device.sh extract.sh unlinked.sh replace.sh claims.sh mount.sh export.sh rescue.sh drive.sh; do
  if [ -f "$b" ]; then
    echo "== $b"
    bash "$b" || status=1
  fi
done
exit $status
