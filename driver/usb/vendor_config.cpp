// The tuning values of a device's driver key: defaults, bounds, option bits and the dump.
#include "usb/vendor_config.h"

#include "core/driver_globals.h"
#include "core/port_extension.h"

#define RETRIES_DEFAULT 6
#define RETRIES_MIN 6
#define RETRIES_MAX 32
#define PIPE_XFER_DEFAULT 2048
#define PIPE_XFER_MIN 1024
#define PIPE_XFER_MAX 4096
#define PIPE_XFER_GRANULE 64
#define L2_BUFFERS_DEFAULT 8
#define L2_BUFFERS_MIN 2
#define L2_BUFFERS_MAX 24
#define IN_TRANSFERS_DEFAULT 1
#define IN_TRANSFERS_MIN 1
#define OUT_TRANSFERS_DEFAULT 1
#define OUT_TRANSFERS_MIN 1
#define OUT_TRANSFERS_MAX WRITE_MAX_TRANSFERS

static ULONG Clamp(ULONG Value, ULONG Low, ULONG High) {
    if (Value < Low) {
        return Low;
    }
    if (Value > High) {
        return High;
    }
    return Value;
}

static ULONG ReadDwordOr(HANDLE Key, PCWSTR Name, ULONG Default) {
    ULONG value = Default;
    ReadRegistryDword(Key, Name, &value);
    return value;
}

// Rewrites an existing DriverVersion with this driver's version; an absent one stays absent.
static VOID RefreshDriverVersion(HANDLE Key) {
    UNICODE_STRING current;
    if (!NT_SUCCESS(ReadRegistryString(Key, L"DriverVersion", &current))) {
        return;
    }
    WCHAR version[] = L"" DRIVER_VERSION_TEXT;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, L"DriverVersion");
    ZwSetValueKey(Key, &name, 0, REG_SZ, version, sizeof(version));
    ExFreePool(current.Buffer);
}

// The option bits, applied in an order that settles the sizes when several are set: the
// largest in-packet size, then 64 over 512 over 256 for the out packets, then the larger read
// buffer.
static VOID ApplyOptionBits(PVENDOR_CONFIG Config, ULONG Bits) {
    if (Bits & 0x1) {
        Config->ContinueOnOverflow = 1;
    }
    if (Bits & 0x2) {
        Config->ContinueOnDataError = 1;
    }
    if (Bits & 0x4) {
        Config->Use128ByteInPkt = 1;
        Config->MinInPktSize = 128;
    }
    if (Bits & 0x8) {
        Config->Use256ByteInPkt = 1;
        Config->MinInPktSize = 256;
    }
    if (Bits & 0x10) {
        Config->Use512ByteInPkt = 1;
        Config->MinInPktSize = 512;
    }
    if (Bits & 0x20) {
        Config->Use1024ByteInPkt = 1;
        Config->MinInPktSize = 1024;
    }
    if (Bits & 0x40) {
        Config->Use2048ByteInPkt = 1;
        Config->MinInPktSize = 2048;
    }
    if (Bits & 0x100) {
        Config->Use256ByteOutPkt = 1;
        Config->WriteUnitSize = 256;
    }
    if (Bits & 0x200) {
        Config->Use512ByteOutPkt = 1;
        Config->WriteUnitSize = 512;
    }
    if (Bits & 0x80) {
        Config->Use64ByteOutPkt = 1;
        Config->WriteUnitSize = 64;
    }
    if (Bits & 0x400) {
        Config->Use128KReadBuffer = 1;
        Config->InternalReadBufSize = 131072;
    }
    if (Bits & 0x800) {
        Config->Use256KReadBuffer = 1;
        Config->InternalReadBufSize = 262144;
    }
    if (Bits & 0x1000) {
        Config->NoTimeoutOnCtlReq = 1;
    }
    if (Bits & 0x80000000) {
        Config->EnableLogging = 1;
    }
    if (Bits & 0x2000) {
        Config->RetryOnTxError = 1;
    }
    if (Bits & 0x20000000) {
        Config->LogLatestPkts = 1;
    }
}

static VOID DumpVendorConfig(const VENDOR_CONFIG* c) {
    DbgPrint("<%s> Vendor Config Info ------ \n", gDriverName);
    DbgPrint("    ContinueOnOverflow:  0x%x\n", (unsigned)c->ContinueOnOverflow);
    DbgPrint("    ContinueOnDataError: 0x%x\n", (unsigned)c->ContinueOnDataError);
    DbgPrint("    Use128ByteInPkt:     0x%x\n", (unsigned)c->Use128ByteInPkt);
    DbgPrint("    Use256ByteInPkt:     0x%x\n", (unsigned)c->Use256ByteInPkt);
    DbgPrint("    Use512ByteInPkt:     0x%x\n", (unsigned)c->Use512ByteInPkt);
    DbgPrint("    Use1024ByteInPkt:    0x%x\n", (unsigned)c->Use1024ByteInPkt);
    DbgPrint("    Use2048ByteInPkt:    0x%x\n", (unsigned)c->Use2048ByteInPkt);
    DbgPrint("    Use64ByteOutPkt:     0x%x\n", (unsigned)c->Use64ByteOutPkt);
    DbgPrint("    Use256ByteOutPkt:    0x%x\n", (unsigned)c->Use256ByteOutPkt);
    DbgPrint("    Use512ByteOutPkt:    0x%x\n", (unsigned)c->Use512ByteOutPkt);
    DbgPrint("    Use128KReadBuffer:   0x%x\n", (unsigned)c->Use128KReadBuffer);
    DbgPrint("    Use256KReadBuffer:   0x%x\n", (unsigned)c->Use256KReadBuffer);
    DbgPrint("    NoTimeoutOnCtlReq:   0x%x\n", (unsigned)c->NoTimeoutOnCtlReq);
    DbgPrint("    EnableLogging:       0x%x\n", (unsigned)c->EnableLogging);
    DbgPrint("    RetryOnTxError       0x%x\n", (unsigned)c->RetryOnTxError);
    DbgPrint("    LogLatestPkts        0x%x\n", (unsigned)c->LogLatestPkts);
    DbgPrint("    MinInPktSize:        %ld\n", (long)c->MinInPktSize);
    DbgPrint("    MaxPipeXferSize      %ld\n", (long)c->MaxPipeXferSize);
    DbgPrint("    WriteUnitSize:       %ld\n", (long)c->WriteUnitSize);
    DbgPrint("    InternalReadBufSize: %ldK\n", (long)(c->InternalReadBufSize / 1024));
    DbgPrint("    NumOfRetriesOnError: %ld\n", (long)c->NumOfRetriesOnError);
    DbgPrint("    NumberOfL2Buffers:   %ld\n", (long)c->NumberOfL2Buffers);
    DbgPrint("    DebugMask:           0x%x\n", (unsigned)ReadSharedUlong(&gDebugMask));
    DbgPrint("    DebugLevel:          %ld\n", (long)ReadSharedUlong(&gDebugLevel));
    DbgPrint("    InTransfers:         %ld\n", (long)c->InTransfers);
    DbgPrint("    OutTransfers:        %ld\n", (long)c->OutTransfers);
}

NTSTATUS ReadVendorConfig(PDEVICE_OBJECT PhysicalDeviceObject) {
    PVENDOR_CONFIG config = &gVendorConfig;
    config->ContinueOnOverflow = 0;
    config->ContinueOnDataError = 0;
    config->Use128ByteInPkt = 0;
    config->Use256ByteInPkt = 0;
    config->Use512ByteInPkt = 0;
    config->Use1024ByteInPkt = 0;
    config->Use2048ByteInPkt = 0;
    config->Use64ByteOutPkt = 0;
    config->Use256ByteOutPkt = 0;
    config->Use512ByteOutPkt = 0;
    config->Use128KReadBuffer = 0;
    config->Use256KReadBuffer = 0;
    config->NoTimeoutOnCtlReq = 0;
    config->RetryOnTxError = 0;
    config->EnableLogging = 0;
    config->LogLatestPkts = 0;
    config->MinInPktSize = 64;
    config->MaxPipeXferSize = PIPE_XFER_DEFAULT;
    config->WriteUnitSize = 2048;
    config->InternalReadBufSize = 40960;
    config->NumOfRetriesOnError = RETRIES_DEFAULT;
    config->InTransfers = IN_TRANSFERS_DEFAULT;
    config->OutTransfers = OUT_TRANSFERS_DEFAULT;

    HANDLE key;
    NTSTATUS status =
        IoOpenDeviceRegistryKey(PhysicalDeviceObject, PLUGPLAY_REGKEY_DRIVER, KEY_ALL_ACCESS, &key);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    RefreshDriverVersion(key);

    config->NumOfRetriesOnError = Clamp(
        ReadDwordOr(key, L"YoxDriverRetriesOnError", RETRIES_DEFAULT), RETRIES_MIN, RETRIES_MAX);
    ULONG pipeXfer = ReadDwordOr(key, L"YoxDriverMaxPipeXferSize", PIPE_XFER_DEFAULT);
    config->NumberOfL2Buffers = Clamp(ReadDwordOr(key, L"YoxDriverL2Buffers", L2_BUFFERS_DEFAULT),
                                      L2_BUFFERS_MIN, L2_BUFFERS_MAX);
    // One buffer always stays for ReadThread to drain while the others are in flight.
    config->InTransfers = Clamp(ReadDwordOr(key, L"YoxDriverInTransfers", IN_TRANSFERS_DEFAULT),
                                IN_TRANSFERS_MIN, config->NumberOfL2Buffers - 1);
    config->OutTransfers = Clamp(ReadDwordOr(key, L"YoxDriverOutTransfers", OUT_TRANSFERS_DEFAULT),
                                 OUT_TRANSFERS_MIN, OUT_TRANSFERS_MAX);
    const ULONG mask = ReadDwordOr(key, L"YoxDriverDebugMask", 0);
    WriteSharedUlong(&gDebugMask, mask);
    WriteSharedUlong(&gDebugLevel, mask & 0x0F);

    pipeXfer -= pipeXfer % PIPE_XFER_GRANULE;
    config->MaxPipeXferSize = Clamp(pipeXfer, PIPE_XFER_MIN, PIPE_XFER_MAX);

    ULONG options;
    if (NT_SUCCESS(ReadRegistryDword(key, L"YoxDriverConfig", &options))) {
        ApplyOptionBits(config, options);
    }

    if (config->MaxPipeXferSize < config->MinInPktSize) {
        config->MaxPipeXferSize = config->MinInPktSize;
    }

    if (ReadSharedUlong(&gDebugLevel) > 0) {
        DumpVendorConfig(config);
    }
    ZwClose(key);
    return STATUS_SUCCESS;
}
