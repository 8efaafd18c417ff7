#pragma once
// The FFmpeg structures the loaders' function pointers mention. Only
// declared here: the loaders bind libraries of several generations and must
// not depend on one version's layouts. The decoder includes the headers of
// the version it reads fields of.
struct AVCodec;
struct AVCodecContext;
struct AVDictionary;
struct AVFrame;
struct AVPacket;
struct SwsContext;
struct SwsFilter;
