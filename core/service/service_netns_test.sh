#!/usr/bin/env bash
# Two core services with discovery in two network namespaces: each must find
# the other, exchange a text, run the peer operations against each other
# (peer-check, connect by code, links, refresh, self-check report) and follow
# an address change. Side a starts with all UDP dropped by nft (rules die
# with the namespaces): links to b then leave a trusted "scan:" placeholder
# that b's real device replaces, trust kept, once the rule is removed.
# Needs root; skipped (77) otherwise.
# Usage: service_netns_test.sh <service_node> <netns-pair>
set -u
node=$1
pair=$2
if [[ $(id -u) -ne 0 ]] || ! ip netns list >/dev/null 2>&1; then
  echo "skipped: needs root and ip netns"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/a" "$work/b"
"$pair" --prefix drovel-svc --timeout 400 -- \
  "DROVEL_TEST_SYNC_DIR=$work DROVEL_APP_DATA_DIR=$work/a $node" ::: \
  "DROVEL_TEST_SYNC_DIR=$work DROVEL_APP_DATA_DIR=$work/b $node"
