#!/bin/sh
# Makes the release files from a built FenroVPN.exe:
#   make-package.sh EXE VERSION VERSION_FULL RUNTIME_PAGE NAMES OUT
# writes into the folder OUT the installer FenroVPN-Setup-VERSION.exe and
# FenroVPN-VERSION-portable.zip, the executable with a short text. VERSION_FULL
# is the version in Windows' four-part form, RUNTIME_PAGE the browser-control
# runtime's download page, NAMES the installer's include file with the
# runtime's registry key and folder names and the settings folder's name
# (names.nsh, made by CMake).
#
# With SIGN_CERT and SIGN_KEY naming a certificate and its private key (PEM
# files), the executable and the installer are Authenticode-signed; with
# SIGN_TIMESTAMP too, the signatures are timestamped by that server (RFC 3161).
set -eu

if [ $# -ne 6 ]; then
  echo "usage: $0 EXE VERSION VERSION_FULL RUNTIME_PAGE NAMES OUT" >&2
  exit 2
fi
exe=$1 version=$2 version_full=$3 runtime_page=$4 names=$5 out=$6
here=$(cd "$(dirname "$0")" && pwd)
if [ -n "${SIGN_CERT:-}${SIGN_KEY:-}" ] && [ -z "${SIGN_CERT:-}" -o -z "${SIGN_KEY:-}" ]; then
  echo "$0: signing takes both SIGN_CERT and SIGN_KEY" >&2
  exit 2
fi

# Signs the file in place when a certificate is given.
sign() {
  [ -n "${SIGN_CERT:-}" ] || return 0
  osslsigncode sign -certs "$SIGN_CERT" -key "$SIGN_KEY" -h sha256 -n "Fenro VPN" \
    ${SIGN_TIMESTAMP:+-ts "$SIGN_TIMESTAMP"} -in "$1" -out "$1.signed" >/dev/null
  mv "$1.signed" "$1"
}

# Writes an icon file of the PNG images given, each kept as it is (an icon
# entry may hold a PNG); an image's size is the number its name ends with.
write_icon() {
  icon=$1
  shift
  byte() { printf "\\$(printf %03o "$1")"; }
  le16() { byte $(($1 & 255)); byte $(($1 >> 8 & 255)); }
  le32() { le16 $(($1 & 65535)); le16 $(($1 >> 16 & 65535)); }
  {
    le16 0; le16 1; le16 $#  # reserved, type 1 (icon), count
    offset=$((6 + 16 * $#))
    for image; do
      size=${image##*-}
      size=${size%.png}
      length=$(wc -c <"$image")
      # width and height (0 stands for 256), colour count, reserved, planes,
      # bits per pixel, the image's length and where it starts
      byte $((size & 255)); byte $((size & 255)); byte 0; byte 0
      le16 1; le16 32; le32 "$length"; le32 "$offset"
      offset=$((offset + length))
    done
    cat "$@"
  } >"$icon"
}

mkdir -p "$out"
out=$(cd "$out" && pwd)  # makensis reads paths from the script's folder
stage=$out/stage
rm -rf "$stage"
mkdir -p "$stage"
installer=$out/FenroVPN-Setup-$version.exe
portable=$out/FenroVPN-$version-portable.zip

cp "$exe" "$stage/FenroVPN.exe"
sign "$stage/FenroVPN.exe"

resources=$here/../resources
write_icon "$stage/fenro.ico" "$resources/fenro-16.png" "$resources/fenro-32.png" "$resources/fenro-48.png" \
  "$resources/fenro-64.png" "$resources/fenro-128.png"
makensis -V2 -DVERSION="$version" -DVERSION_FULL="$version_full" -DRUNTIME_PAGE="$runtime_page" \
  -DNAMES="$(cd "$(dirname "$names")" && pwd)/$(basename "$names")" \
  -DSTAGE="$stage" -DOUTFILE="$installer" "$here/fenro.nsi" >/dev/null
sign "$installer"

# Notepad's line ends, since the text is read on Windows.
sed -e "s|@VERSION@|$version|g" -e "s|@RUNTIME_PAGE@|$runtime_page|g" -e 's/$/\r/' "$here/portable.txt" \
  >"$stage/README.txt"
rm -f "$portable"
(cd "$stage" && zip -q -X "$portable" FenroVPN.exe README.txt)
