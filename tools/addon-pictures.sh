#!/bin/bash
# The add-on's icon (128x128) and logo (250x100): a lamp and the transmitter that switches it by radio.
# Drawn by ImageMagick at four times the size and scaled down, for smooth edges:
#   tools/addon-pictures.sh kelvane-mqtt
set -eu
out=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# The waves: rings around the antenna's tip, cut to the wedge that points at the lamp.
convert -size 512x512 xc:none -fill none -stroke '#2e86c1' -strokewidth 20 \
  -draw 'circle 430,262 478,262' -draw 'circle 430,262 518,262' -draw 'circle 430,262 558,262' "$tmp/rings.png"
convert -size 512x512 xc:none -fill white -draw 'polygon 430,262 215,184 345,28' "$tmp/wedge.png"
convert "$tmp/rings.png" "$tmp/wedge.png" -compose DstIn -composite "$tmp/waves.png"
convert -size 512x512 xc:none \
  -fill '#f4c430' -stroke '#8a6d00' -strokewidth 10 -draw 'circle 176,200 176,88' \
  -draw 'polygon 120,270 232,270 216,330 136,330' \
  -fill '#7f8c8d' -stroke '#4d5656' -strokewidth 8 -draw 'roundrectangle 132,330 220,400 12,12' \
  -draw 'line 136,355 216,355' -draw 'line 136,378 216,378' \
  -fill '#4d5656' -stroke none -draw 'roundrectangle 156,400 196,424 8,8' \
  "$tmp/waves.png" -compose Over -composite \
  -fill '#34495e' -stroke '#1c2833' -strokewidth 8 -draw 'roundrectangle 380,330 480,460 16,16' \
  -strokewidth 12 -draw 'line 430,330 430,270' \
  -fill '#e74c3c' -stroke none -draw 'circle 430,262 430,248' \
  -fill '#2ecc71' -draw 'circle 410,360 410,350' "$tmp/mark.png"
convert "$tmp/mark.png" -resize 128x128 -depth 8 -strip "$out/icon.png"
convert -size 250x100 xc:none \( "$tmp/mark.png" -resize 100x100 \) -geometry +0+0 -composite \
  -font DejaVu-Sans-Bold -pointsize 30 -fill '#1c2833' -annotate +102+52 'kelvane' \
  -font DejaVu-Sans -pointsize 14 -fill '#2e86c1' -annotate +104+74 'X10 by radio' \
  -depth 8 -strip "$out/logo.png"
