#!/usr/bin/env bash
# pe_checksum.sh IMAGE
#
# Writes the image checksum into a PE image's optional header, as the loader checks it for
# kernel-mode images and the linker leaves it zero: the file summed as little-endian 16-bit words
# with the carry folded back in, the checksum field itself counted as zero, plus the file's
# length. Run it after anything else that changes the file.
set -euo pipefail

if [[ $# -ne 1 || ! -r $1 || ! -w $1 ]]; then
    echo "usage: $0 IMAGE (readable and writable)" >&2
    exit 2
fi
image=$1
size=$(stat -c %s "$image")

u32_at() { od -An -v -tu4 -j "$1" -N 4 "$image" | tr -d ' '; }

if [[ $size -lt 64 || $(od -An -c -N 2 "$image" | tr -d ' ') != MZ ]]; then
    echo "$image: not an MZ image" >&2
    exit 1
fi
pe=$(u32_at 60)
if [[ $((pe + 24 + 68)) -gt $size || $(od -An -tx4 -j "$pe" -N 4 "$image" | tr -d ' ') != 00004550 ]]; then
    echo "$image: no PE header where the MZ header points" >&2
    exit 1
fi
field=$((pe + 24 + 64))

# od pads an odd last byte with a zero, as the sum wants. The field's two words are skipped.
sum=$(od -An -v -tu2 -w2 "$image" | awk -v skip=$((field / 2)) '
    { if (NR - 1 != skip && NR - 1 != skip + 1) { s += $1; s = (s % 65536) + int(s / 65536) } }
    END { s = (s % 65536) + int(s / 65536); print s }')
checksum=$(((sum & 0xFFFF) + size))

bytes=$(printf '\\x%02x\\x%02x\\x%02x\\x%02x' $((checksum & 0xFF)) $(((checksum >> 8) & 0xFF)) \
    $(((checksum >> 16) & 0xFF)) $(((checksum >> 24) & 0xFF)))
printf "$bytes" | dd of="$image" bs=1 seek="$field" conv=notrunc status=none
printf '%s: checksum 0x%08x\n' "$image" "$checksum"
