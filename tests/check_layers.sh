#!/usr/bin/env bash
# Checks that the project's own includes run only downwards:
#   base/, matrix/   nothing of the other folders (each only itself)
#   filter/          base/, matrix/
#   engine/          filter/, base/, matrix/, and the public header it implements
#   include/despeckle/ (the public header) engine/, filter/, base/, matrix/
#   imageio/         base/, matrix/
#   app/             anything
#   tools/, bench/, python/   anything but app/
# Prints every include that breaks the rule and fails when there is one.
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"

allowed() {
    case $1 in
        base) echo "base" ;;
        matrix) echo "matrix" ;;
        filter) echo "filter base matrix" ;;
        engine) echo "engine filter base matrix despeckle" ;;
        include) echo "despeckle engine filter base matrix" ;;
        imageio) echo "imageio base matrix" ;;
        tools | bench | python) echo "tools bench python base matrix filter engine imageio despeckle tests" ;;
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
if [ "$status" -eq 0 ]; then echo "every include runs downwards"; fi
exit "$status"
