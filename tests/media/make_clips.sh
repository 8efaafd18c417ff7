#!/usr/bin/env bash
# Makes the H.264 test clips and their references with Debian's ffmpeg and
# libx264 into the folder given as the only argument. Every access unit
# starts with a delimiter, so the tests can split the stream themselves.
# A clip already there (with its references) is kept.
set -euo pipefail
out="$1"
mkdir -p "$out"
make_clip() {
  local name="$1" size="$2"; shift 2
  [[ -s "$out/$name.h264" && -s "$out/$name.framemd5" ]] && return 0
  ffmpeg -nostdin -loglevel error -y -f lavfi -i "testsrc=size=$size:rate=30" -frames:v 60 \
    -threads 2 -c:v libx264 -bf 0 -tune zerolatency -g 30 "$@" \
    -bsf:v h264_metadata=aud=insert -f h264 "$out/$name.h264.tmp"
  mv "$out/$name.h264.tmp" "$out/$name.h264"
  ffmpeg -nostdin -loglevel error -i "$out/$name.h264" -f framemd5 - >"$out/$name.framemd5.tmp"
  mv "$out/$name.framemd5.tmp" "$out/$name.framemd5"
}
# The source is RGB: without -pix_fmt the encoder would pick 4:4:4.
make_clip yuv420_640x360 640x360 -pix_fmt yuv420p
make_clip yuv444_640x360 640x360 -pix_fmt yuv444p
make_clip rgb_640x360 640x360 -c:v libx264rgb
make_clip yuv420_320x240 320x240 -pix_fmt yuv420p
make_clip yuv420_1920x1080 1920x1080 -pix_fmt yuv420p
make_clip yuv444_1920x1080 1920x1080 -pix_fmt yuv444p
make_clip yuv420_1920x1088i 1920x1088 -pix_fmt yuv420p -flags +ildct+ilme
# One picture beyond the largest H.264 defines (8208 x 4352: 139,536
# macroblocks where levels end at 139,264), for the decoder's bound.
if [[ ! -s "$out/yuv420_8208x4352.h264" ]]; then
  ffmpeg -nostdin -loglevel error -y -f lavfi -i "color=black:size=8208x4352:rate=30" -frames:v 1 \
    -threads 2 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -bsf:v h264_metadata=aud=insert \
    -f h264 "$out/yuv420_8208x4352.h264.tmp"
  mv "$out/yuv420_8208x4352.h264.tmp" "$out/yuv420_8208x4352.h264"
fi
# The RGB clip as planar YUV 4:4:4, the way a bilinear scaler converts it.
if [[ ! -s "$out/rgb_640x360.yuv444p" ]]; then
  ffmpeg -nostdin -loglevel error -y -i "$out/rgb_640x360.h264" -pix_fmt yuv444p -sws_flags bilinear \
    -f rawvideo "$out/rgb_640x360.yuv444p.tmp"
  mv "$out/rgb_640x360.yuv444p.tmp" "$out/rgb_640x360.yuv444p"
fi
