#pragma once
// zlib compression of blocks (type 1) at the default level.
#include "ftc/FTCDataCompressBase.h"

class FTCDataCompressZlib : public FTCDataCompressBase {
public:
    FTCDataCompressZlib() { m_nType = 1; }
    bool CompressData(int inLen, const char* in, int outCap, char* out, int* outLen) override;
};
