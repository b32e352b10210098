// The tuning values read from each device's driver key at every add-device: the record, and
// the routines that read it and the registry values behind it.
#pragma once

#include "platform/kernel.h"

// Every flag is one byte, 0 or 1.
struct VENDOR_CONFIG {
    BOOLEAN ContinueOnOverflow;   // option bit 0
    BOOLEAN ContinueOnDataError;  // bit 1
    BOOLEAN Use128ByteInPkt;      // bit 2
    BOOLEAN Use256ByteInPkt;      // bit 3
    BOOLEAN Use512ByteInPkt;      // bit 4
    BOOLEAN Use1024ByteInPkt;     // bit 5
    BOOLEAN Use2048ByteInPkt;     // bit 6
    BOOLEAN Use64ByteOutPkt;      // bit 7
    BOOLEAN Use256ByteOutPkt;     // bit 8
    BOOLEAN Use512ByteOutPkt;     // bit 9
    BOOLEAN Use128KReadBuffer;    // bit 10
    BOOLEAN Use256KReadBuffer;    // bit 11
    BOOLEAN NoTimeoutOnCtlReq;    // bit 12
    BOOLEAN RetryOnTxError;       // bit 13
    BOOLEAN EnableLogging;        // bit 31
    BOOLEAN LogLatestPkts;        // bit 29
    USHORT MinInPktSize;          // bytes
    USHORT WriteUnitSize;         // bytes
    ULONG InternalReadBufSize;    // bytes
    ULONG NumOfRetriesOnError;
    ULONG MaxPipeXferSize;  // bytes
    ULONG NumberOfL2Buffers;
    ULONG InTransfers;   // bulk-in transfers kept in flight, 1 to NumberOfL2Buffers - 1
    ULONG OutTransfers;  // bulk-out transfers WriteThread keeps in flight
};
typedef VENDOR_CONFIG* PVENDOR_CONFIG;

// Fills gVendorConfig, gDebugMask and gDebugLevel from the driver key of the device.
NTSTATUS ReadVendorConfig(PDEVICE_OBJECT PhysicalDeviceObject);

// On success *Record is a KEY_VALUE_FULL_INFORMATION in non-paged pool that the caller frees.
NTSTATUS QueryRegistryValue(HANDLE Key, PCWSTR ValueName, PKEY_VALUE_FULL_INFORMATION* Record);
// *Value is written only on success.
NTSTATUS ReadRegistryDword(HANDLE Key, PCWSTR ValueName, PULONG Value);
// On success String owns a buffer of REGISTRY_STRING_SIZE bytes; on failure it is empty.
NTSTATUS ReadRegistryString(HANDLE Key, PCWSTR ValueName, PUNICODE_STRING String);

#define REGISTRY_STRING_SIZE 2048
