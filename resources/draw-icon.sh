#!/bin/sh
# Draws the program's icon images fenro-16.png ... fenro-128.png beside this script.
# The images are committed, so a build needs no drawing tools; run this again
# after changing the design and commit the new images.
#
# The design sits on a 16 × 16 grid and every size is a whole multiple of 16,
# so each size is drawn natively with its edges on whole pixels (no blurry
# downscaling): a white capital F on a dark navy rounded square, with three
# short bars (orange, cyan, blue) at its upper right.
set -eu

# Debian's ImageMagick itself, not a wrapper earlier on PATH.
convert=${CONVERT:-/usr/bin/convert}
cd "$(dirname "$0")"

navy_top='#162b63'
navy_bottom='#0a1633'
orange='#ff8a1f'
cyan='#22d3ee'
blue='#3b7bff'

for size in 16 32 48 64 128; do
  unit=$((size / 16))
  last=$((size - 1))
  radius=$((3 * unit))

  # cells LEFT TOP RIGHT BOTTOM: a rectangle covering whole grid cells, inclusive.
  cells() {
    echo "rectangle $(($1 * unit)),$(($2 * unit)) $((($3 + 1) * unit - 1)),$((($4 + 1) * unit - 1))"
  }

  # A navy gradient cut to the rounded square, then the F (stem, top arm,
  # middle arm) and the three bars. -strip and the excluded chunks keep the
  # files byte-identical from run to run.
  "$convert" -size "${size}x${size}" "gradient:${navy_top}-${navy_bottom}" \
    \( -size "${size}x${size}" xc:black -fill white \
       -draw "roundrectangle 0,0 ${last},${last} ${radius},${radius}" \) \
    -alpha off -compose CopyOpacity -composite -compose Over \
    -fill white -draw "$(cells 3 3 4 12)" -draw "$(cells 3 3 7 4)" -draw "$(cells 3 7 6 8)" \
    -fill "$orange" -draw "$(cells 10 3 12 3)" \
    -fill "$cyan" -draw "$(cells 10 5 12 5)" \
    -fill "$blue" -draw "$(cells 10 7 12 7)" \
    -strip -define png:exclude-chunks=date,time \
    "PNG32:fenro-${size}.png"
done
