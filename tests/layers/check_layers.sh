#!/bin/sh
# Each layer of core/ may include only itself and the layers below it. A new
# include that runs back up (the PE reader reaching for the taggant, the
# crypto layer learning the taggant's format) fails here, naming the line.
#
# Above core/, the report formats read only the per-file record; the run
# library and the faces (the program, the C library, the Python module, the
# viewer) reach the core only through core/analysis, the run-failure type
# at its top and the descriptor owner; no face includes another. The signer
# (tools/) writes taggants, so it may use every layer of core/ and the run
# library. docs/architecture.md explains the table.
#
# OpenSSL is the crypto layer's business: no other layer of core/, and none
# of the folders above it but tools/, includes an <openssl/...> header; they
# use the crypto layer's types and functions instead.
#
# Usage: check_layers.sh <source dir>
set -eu
root=${1:?usage: check_layers.sh <source dir>}

# layer folder   the folders under core/ it may include (besides its own);
# "." stands for the headers at the top of core/ (shared error helpers).
allowed() {
    case "$1" in
    iostreams) echo "" ;;
    time) echo "" ;;
    pe) echo ". iostreams" ;;
    crypto) echo ". iostreams time" ;;
    taggant) echo ". iostreams time pe crypto" ;;
    analysis) echo ". iostreams time pe crypto taggant" ;;
    *) echo "?" ;;
    esac
}

status=0
for dir in "$root"/core/*/; do
    [ -d "$dir" ] || continue
    layer=$(basename "$dir")
    permitted=$(allowed "$layer")
    if [ "$permitted" = "?" ]; then
        echo "core/$layer: a layer without an entry in the table of allowed includes"
        status=1
        continue
    fi
    # Every quoted include of a core header, as "file:line:target".
    matches=$(grep -rnoE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"core/[^"]*"' "$dir" || true)
    [ -n "$matches" ] || continue
    while IFS= read -r match; do
        target=$(printf '%s\n' "$match" | sed -E 's/.*"core\/([^"]*)".*/\1/')
        case "$target" in
        */*) used=${target%%/*} ;;
        *) used=. ;;
        esac
        [ "$used" = "$layer" ] && continue
        ok=no
        for p in $permitted; do
            [ "$p" = "$used" ] && ok=yes
        done
        if [ "$ok" = no ]; then
            echo "${match#"$root"/}: core/$layer may not include core/$target"
            status=1
        fi
    done <<LIST
$matches
LIST
done

# folder above core/   the headers it may include, as patterns of the path
# after the quote ("core/analysis/*" a folder, "core/run_error.hpp" a file).
above_core() {
    case "$1" in
    report) echo "report/* core/analysis/* core/time/*" ;;
    run) echo "run/* core/analysis/* core/run_error.hpp core/iostreams/unique_fd.hpp" ;;
    console | capi | python | viewer)
        echo "$1/* report/* run/* core/analysis/* core/run_error.hpp core/iostreams/unique_fd.hpp" ;;
    tools) echo "tools/* run/* core/*" ;;
    esac
}

for folder in report run console capi python viewer tools; do
    dir=$root/$folder
    [ -d "$dir" ] || continue
    permitted=$(above_core "$folder")
    matches=$(grep -rnoE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"(core|report|run|console|capi|python|viewer|tools)/[^"]*"' "$dir" || true)
    [ -n "$matches" ] || continue
    while IFS= read -r match; do
        target=$(printf '%s\n' "$match" | sed -E 's/.*"([^"]*)".*/\1/')
        ok=no
        set -f  # the table's entries are patterns for case, not for the shell to expand
        for p in $permitted; do
            # shellcheck disable=SC2254
            case "$target" in $p) ok=yes ;; esac
        done
        set +f
        if [ "$ok" = no ]; then
            echo "${match#"$root"/}: $folder/ may not include $target"
            status=1
        fi
    done <<LIST
$matches
LIST
done

for dir in "$root"/core/*/ "$root"/capi/ "$root"/console/ "$root"/python/ "$root"/report/ "$root"/run/ "$root"/viewer/; do
    [ -d "$dir" ] || continue
    case "$dir" in
    "$root"/core/crypto/) continue ;;
    esac
    matches=$(grep -rnoE '^[[:space:]]*#[[:space:]]*include[[:space:]]*<openssl/[^>]*>' "$dir" || true)
    [ -n "$matches" ] || continue
    while IFS= read -r match; do
        header=$(printf '%s\n' "$match" | sed -E 's/.*<(openssl\/[^>]*)>.*/\1/')
        file=${match#"$root"/}
        echo "${file}: only core/crypto may include <$header>"
        status=1
    done <<LIST
$matches
LIST
done
exit $status
