#!/usr/bin/env bash
# Controls the virtual card of a reader while the rig runs.
#
#   rig-card.sh [--reader N] insert [PROFILE]   insert (another) card, wait until pcscd sees it
#   rig-card.sh [--reader N] remove             remove the card, wait until pcscd sees it gone
#   rig-card.sh [--reader N] remove-after COUNT  remove it when the COUNTth command from now arrives
#   rig-card.sh [--reader N] stall INS SECONDS  answer the next command with instruction INS (hex) SECONDS late
#   rig-card.sh [--reader N] reset              reset the card from a second PC/SC client
#   rig-card.sh [--reader N] status|count       simulator state / number of APDUs received
#   rig-card.sh [--reader N] loaded|session     last Load File Data Block / secure-channel session keys
#   rig-card.sh [--reader N] file FID [HEX]     content of the card's file FID, first replaced by HEX
#
# N is 0 (reader "Virtual PCD 00 00", default) or 1 ("Virtual PCD 00 01").
# The first insert into reader 1 starts its simulator.
set -euo pipefail
source "$(dirname "$0")/rig-common.sh"

reader=0
if [ "${1:-}" = --reader ]; then
  reader=$2
  shift 2
fi
case $reader in 0|1) ;; *) rig_die "reader must be 0 or 1" ;; esac
[ -d "$RIG_RUN" ] || rig_die "the rig is not running (scripts/rig-start.sh)"

case ${1:-} in
  insert)
    if ! rig_alive "$(rig_pid "card-$reader" || true)"; then
      rig_sim_start "$reader" "${2:-iso7816}"
      rig_wait_card "$reader" present
    else
      # A card swapped, or put back, within one pcscd poll would look to pcscd
      # as if it never left, and the new card would never be powered up: the
      # old one goes out first, and pcscd must have seen it gone.
      rig_card "$reader" insert ${2:-}
    fi
    ;;
  remove) rig_card "$reader" remove ;;
  remove-after) rig_control "$reader" remove-after "${2:-}" >/dev/null ;;
  stall) rig_control "$reader" stall "${2:-}" "${3:-}" >/dev/null ;;
  reset) "$RIG_PYTHON" "$RIG_PCSC_TOOL" reset "$(rig_reader_name "$reader")" ;;
  status|count|loaded|session) rig_control "$reader" "$1" ;;
  file) rig_control "$reader" file "${2:-}" ${3:-} ;;
  *) sed -n '2,14p' "$0"; exit 2 ;;
esac
