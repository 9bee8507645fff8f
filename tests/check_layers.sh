#!/usr/bin/env bash
# Checks that the project's own includes run only downwards:
#   include/despeckle/ (the public headers) each other only: the ground, so
#                    that an installed library's headers stand on their own
#   base/, matrix/   the public headers (each only itself besides)
#   filter/          base/, matrix/, the public headers
#   engine/          filter/, base/, matrix/, the public headers
#   imageio/         base/, matrix/, the public headers
#   app/             anything
#   tools/, bench/, python/   anything but app/ and tests/
# engine/ implements the public headers and includes them, never the other
# way round. The public headers' <...> includes must be standard C++ headers
# (no extension, no folder): no compiler extension or other library leaks
# into a user's build.
# Prints every include that breaks the rule and fails when there is one.
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"

allowed() {
    case $1 in
        include) echo "despeckle" ;;
        base) echo "base despeckle" ;;
        matrix) echo "matrix despeckle" ;;
        filter) echo "filter base matrix despeckle" ;;
        engine) echo "engine filter base matrix despeckle" ;;
        imageio) echo "imageio base matrix despeckle" ;;
        tools | bench | python) echo "tools bench python base matrix filter engine imageio despeckle" ;;
    esac
}

status=0
for layer in base matrix filter engine include imageio tools bench python; do
    [ -d "$layer" ] || continue
    ok=" $(allowed "$layer") "
    while IFS= read -r hit; do
        file=${hit%%:*}
        target=$(sed -E 's/.*#include "([^"]+)".*/\1/' <<<"${hit#*:}")
        top=${target%%/*}
        # Includes of the same folder by a plain name are the file's neighbours.
        [ "$top" = "$target" ] && continue
        if [[ $ok != *" $top "* ]]; then
            echo "$file includes $target, which $layer/ may not use"
            status=1
        fi
    done < <(grep -rHE '^[[:space:]]*#[[:space:]]*include[[:space:]]+"' "$layer" \
        --include='*.h' --include='*.cpp' --include='*.inc' || true)
done
while IFS= read -r hit; do
    file=${hit%%:*}
    target=$(sed -E 's/.*#include <([^>]+)>.*/\1/' <<<"${hit#*:}")
    if [[ $target == */* || $target == *.* ]]; then
        echo "$file includes <$target>, which is no standard C++ header"
        status=1
    fi
done < <(grep -rHE '^[[:space:]]*#[[:space:]]*include[[:space:]]*<' include || true)
if [ "$status" -eq 0 ]; then echo "every include runs downwards"; fi
exit "$status"
