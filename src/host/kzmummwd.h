// Tracked local memory: blocks of the local heap with their length in front
// and a guard word behind; failures raise (16, 17).
#pragma once

#include "host/host.h"

enum : int16_t {
    UMEM_RAISE_BADBLOCK = 16, // lock failed, or the block is not recognised on release
    UMEM_RAISE_NOMEM    = 17, // the heap cannot supply the block
};

enum : uint16_t { UMEM_GUARD = 0xFEFE };

void *GetUMem(uint32_t ulLength, procnode *P, uint8_t fTrace, const char *pszModule,
              uint16_t usLine);
void *ReGetUMem(void *upvOld, uint32_t ulLength, procnode *P, uint8_t fTrace,
                const char *pszModule, uint16_t usLine);
void  RetUMem(void *upvArea, procnode *P, uint8_t fTrace, const char *pszModule,
              uint16_t usLine);
