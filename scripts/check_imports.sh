#!/usr/bin/env bash
# check_imports.sh IMAGE ALLOWED_LIST
#
# Checks a kernel-mode image for what the loader would have to supply: it may import only from
# ntoskrnl.exe, HAL.dll and USBD.SYS, only routines named in ALLOWED_LIST ("dll routine" per
# line, '#' starts a comment, dll names compare case-insensitively), never by ordinal; and it
# may hold no global constructors, since nothing runs them before DriverEntry.
# OBJDUMP names the toolchain's objdump (default: i686-w64-mingw32-objdump).
set -euo pipefail

if [[ $# -ne 2 ]]; then
    echo "usage: $0 IMAGE ALLOWED_LIST" >&2
    exit 2
fi
image=$1
allowed=$2
objdump=${OBJDUMP:-i686-w64-mingw32-objdump}

for f in "$image" "$allowed"; do
    if [[ ! -r $f ]]; then
        echo "$0: cannot read $f" >&2
        exit 2
    fi
done

headers=$("$objdump" -p "$image") || {
    echo "$0: $objdump could not read $image" >&2
    exit 2
}

# One "dll routine" per import; "dll #ordinal" for an import by ordinal.
imports=$(awk '
    /^[ \t]*DLL Name:/ { dll = $3; inlist = 0; next }
    /^[ \t]*vma:[ \t]+Hint\/Ord/ { inlist = (dll != ""); next }
    inlist && NF == 0 { inlist = 0; dll = ""; next }
    inlist && NF >= 3 { print dll, $3; next }
    inlist && NF == 2 { print dll, "#" $2; next }
' <<<"$headers")

status=0
allowed_pairs=$(sed -e 's/#.*//' -e '/^[[:space:]]*$/d' "$allowed" |
    awk '{ if (NF != 2) { print "bad line: " $0 > "/dev/stderr"; exit 1 } print tolower($1), $2 }') || {
    echo "$0: $allowed: each line must be \"dll routine\"" >&2
    exit 2
}

while read -r dll routine; do
    [[ -z $dll ]] && continue
    lower=${dll,,}
    case $lower in
        ntoskrnl.exe | hal.dll | usbd.sys) ;;
        *)
            echo "$image: imports $routine from $dll, which is not a kernel module" >&2
            status=1
            continue
            ;;
    esac
    if [[ $routine == \#* ]]; then
        echo "$image: imports ordinal ${routine#\#} from $dll; imports must be by name" >&2
        status=1
    elif ! grep -qxF "$lower $routine" <<<"$allowed_pairs"; then
        echo "$image: imports $dll $routine, which is not in $allowed" >&2
        status=1
    fi
done <<<"$imports"

if [[ -z $imports ]]; then
    echo "$image: no import table found" >&2
    status=1
fi

if "$objdump" -t "$image" | grep -q '_GLOBAL__sub_I_'; then
    echo "$image: has global constructors, which nothing would run:" >&2
    "$objdump" -t "$image" | grep '_GLOBAL__sub_I_' | awk '{ print "  " $NF }' >&2
    status=1
fi

if [[ $status -eq 0 ]]; then
    echo "$image: $(wc -l <<<"$imports") imports, all allowed"
fi
exit $status
