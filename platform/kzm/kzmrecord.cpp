// Named records: small pieces of data other processes find by name
// ("RXRPIDID").  Traces show a record's name and length, never its data.
#include <algorithm>
#include <cstring>
#include <string>

#include "kzmcore.h"

namespace kzm {
namespace {

// A name for a trace: up to the first NUL, unprintable bytes as '?'.
void PrintableName(char *buf, size_t size, const char *name, uint16_t len) noexcept
{
    size_t n = 0;
    // The n + 1 < size test keeps a byte for the NUL, so a 64-byte buffer shows at most 63
    // characters of a longer name. Bytes of 0x80 and up become '?' whether char is signed or not.
    for (uint16_t i = 0; i < len && name[i] != '\0' && n + 1 < size; ++i, ++n)
        buf[n] = name[i] >= 0x20 && name[i] < 0x7f ? name[i] : '?';
    buf[n] = '\0';
}

// Creates the record or replaces the data of one that has the same name. Null data with dataLen 0
// is an empty range and gives an empty record.
int16_t Store(const char *name, uint16_t nameLen, const void *data, uint16_t dataLen) noexcept
{
    try {
        auto bytes = static_cast<const unsigned char *>(data);
        K().records[std::string(name, nameLen)].assign(bytes, bytes + dataLen);
        return KZM_RECORD_OK;
    } catch (...) {
        return KZM_RECORD_NOMEM;
    }
}

const std::vector<unsigned char> *Find(const char *name, uint16_t nameLen) noexcept
{
    try {
        Kernel &k = K();
        // The key is all nameLen bytes, NULs included: "AB" with length 2 and "AB\0" with length 3
        // are two records, though a trace prints both as AB.
        auto it = k.records.find(std::string(name, nameLen));
        return it == k.records.end() ? nullptr : &it->second;
    } catch (...) {
        // Building the key may allocate; a failure there looks to the caller like a missing
        // record.
        return nullptr;
    }
}

} // namespace
} // namespace kzm

using namespace kzm;

int16_t CREATERECORD(void *gpvTreeRoot, uint16_t usNameLen, const char *pcName,
                     uint16_t usDataLen, const void *pvData, procnode *P, uint8_t fTrace,
                     const char *pszModule, uint16_t usLine)
{
    char name[64];
    int16_t rc;
    if (gpvTreeRoot != K().treeRoot)
        rc = KZM_RECORD_BADROOT;
    else if (pcName == nullptr || usNameLen == 0 || (pvData == nullptr && usDataLen != 0))
        rc = KZM_RECORD_BADARGS;
    else
        rc = Store(pcName, usNameLen, pvData, usDataLen);

    // A failed create is traced even when P's settings ask for no trace; DELETERECORD traces its
    // failures only when asked.
    if (ServiceTraceWanted(P, fTrace) || rc != KZM_RECORD_OK) {
        PrintableName(name, sizeof name, pcName != nullptr ? pcName : "", pcName ? usNameLen : 0);
        // Indexed by rc, so the order must follow the KZM_RECORD_ codes. The empty fourth entry is
        // the not-found slot, which no path here sets.
        static const char *const reasons[] = {"", ": bad tree root", ": no name or no data",
                                              "", ": no memory"};
        ServiceTrace(P, pszModule, usLine, "CREATERECORD name=%s length=%u%s", name, usDataLen,
                     reasons[rc]);
    }
    if (rc == KZM_RECORD_OK)
        TheTransport().recordsChanged(P, pszModule, usLine);
    return rc;
}

int16_t DELETERECORD(void *gpvTreeRoot, uint16_t usNameLen, const char *pcName, procnode *P,
                     uint8_t fTrace, const char *pszModule, uint16_t usLine)
{
    int16_t rc = KZM_RECORD_NOTFOUND;
    if (gpvTreeRoot != K().treeRoot) {
        rc = KZM_RECORD_BADROOT;
    } else if (pcName == nullptr || usNameLen == 0) {
        rc = KZM_RECORD_BADARGS;
    } else {
        try {
            if (K().records.erase(std::string(pcName, usNameLen)) != 0)
                rc = KZM_RECORD_OK;
        } catch (...) {
            rc = KZM_RECORD_NOMEM;
        }
    }
    if (ServiceTraceWanted(P, fTrace)) {
        char name[64];
        PrintableName(name, sizeof name, pcName != nullptr ? pcName : "", pcName ? usNameLen : 0);
        static const char *const reasons[] = {"", ": bad tree root", ": no name",
                                              ": no such record", ": no memory"};
        ServiceTrace(P, pszModule, usLine, "DELETERECORD name=%s%s", name, reasons[rc]);
    }
    if (rc == KZM_RECORD_OK)
        TheTransport().recordsChanged(P, pszModule, usLine);
    return rc;
}

// *pusLength is the buffer's size on entry and the record's full size on return. With a 4-byte
// buffer and a 10-byte record, 4 bytes are copied, *pusLength becomes 10 and the result is still
// KZM_RECORD_OK, so the caller must compare the two. A null pvData only asks for the size.
int16_t KzmLookupRecord(const char *pcName, uint16_t usNameLen, void *pvData,
                        uint16_t *pusLength)
{
    const std::vector<unsigned char> *data =
        pcName != nullptr && usNameLen != 0 ? Find(pcName, usNameLen) : nullptr;
    // *pusLength keeps the caller's value here.
    if (data == nullptr)
        return KZM_RECORD_NOTFOUND;
    if (pvData != nullptr && pusLength != nullptr && !data->empty())
        std::memcpy(pvData, data->data(), std::min<size_t>(*pusLength, data->size()));
    // Set after the copy, which still needs the caller's size. The cast loses nothing, since Store
    // takes a 16-bit length.
    if (pusLength != nullptr)
        *pusLength = static_cast<uint16_t>(data->size());
    return KZM_RECORD_OK;
}
