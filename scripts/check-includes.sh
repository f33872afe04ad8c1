#!/usr/bin/env bash
# Fails when a source folder includes a folder at its own level or above: only the layers
# below it may be included. The layers, lowest first; folders in one layer are peers.
set -euo pipefail
cd "$(dirname "$0")/../src"

layers='platform crdt | core core/json | core/index | core/storage |
        core/subscriptions core/views core/apps core/sync core/auth | core/bridge | app'

find platform crdt core app \( -name '*.h' -o -name '*.cpp' -o -name '*.h.in' \) -print0 | sort -z |
  xargs -0 awk -v layers="$layers" '
    BEGIN {
      n = split(layers, parts, "|")
      for (i = 1; i <= n; i++) {
        m = split(parts[i], folders, " ")
        for (j = 1; j <= m; j++) layerOf[folders[j]] = i
      }
    }
    # app/... is one layer, core/x/... is core/x, core/File.h (the module top) is core.
    function folderOf(path,   p, c) {
      c = split(path, p, "/")
      if (p[1] == "app" || p[1] == "crdt" || p[1] == "platform" || c < 3) return p[1]
      return p[1] "/" p[2]
    }
    /^#include "[a-z]+\// {
      included = $2
      gsub(/"/, "", included)
      from = folderOf(FILENAME)
      to = folderOf(included)
      if (from == to) next
      if (!(from in layerOf) || !(to in layerOf) || layerOf[to] >= layerOf[from]) {
        printf "include check: src/%s includes \"%s\" (%s may include only the layers below it)\n", FILENAME, included, from
        failed = 1
      }
    }
    END { exit failed }'
