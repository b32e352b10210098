// Appending received data to the ring buffer, with its overflow rules and receive events.
#include "core/shared_field.h"
#include "data/ring_buffer.h"
#include "serial/modem_status.h"

namespace {

// Copies Length bytes to the write position, wrapping at the end of the buffer.
VOID StoreInRing(PPORT_EXTENSION Port, const UCHAR* Data, ULONG Length) {
    PUCHAR end = Port->pRingBuffer + Port->InternalReadBufSize;
    ULONG first = (ULONG)(end - Port->pRingWrite);
    if (first > Length) {
        first = Length;
    }
    RtlCopyMemory(Port->pRingWrite, Data, first);
    RtlCopyMemory(Port->pRingBuffer, Data + first, Length - first);
    Port->pRingWrite += first;
    if (Port->pRingWrite == end) {
        Port->pRingWrite = Port->pRingBuffer;
    }
    Port->pRingWrite += Length - first;
    Port->bRingEmpty = FALSE;
}

// The error character marks where the lost block would have been: after the last byte held, so
// that no byte that was kept is given up for it. A block is only lost at or below the 90 % mark,
// so there is always room for it.
VOID MarkOverflow(PPORT_EXTENSION Port) {
    UCHAR errorChar = ReadSharedUchar(&Port->pSpecialChars->ErrorChar);
    StoreInRing(Port, &errorChar, 1);
}

}  // namespace

VOID PutIntoRing(PPORT_EXTENSION Port, const UCHAR* Data, ULONG Length) {
    const ULONG held = GetRingDataLength(Port);
    if (held > Port->ulRingMark90) {
        // Above the gate the block goes whole, counted nowhere.
        Port->pCommStatus->Errors |= SERIAL_ERROR_QUEUEOVERRUN;
        return;
    }

    // A block that does not fit goes whole: what the ring holds is never overwritten, and the
    // reader sees whole blocks in order with the gap reported. One that fits exactly fills the
    // ring, which then reads as full.
    ULONG stored = 0;
    BOOLEAN overflow = FALSE;
    if (Length <= Port->InternalReadBufSize - held) {
        StoreInRing(Port, Data, Length);
        stored = Length;
    } else {
        overflow = TRUE;
        Port->pPerfStats->BufferOverrunErrorCount += Length;
    }

    USHORT events = 0;
    const UCHAR eventChar = ReadSharedUchar(&Port->pSpecialChars->EventChar);
    if ((ReadSharedUlong(&Port->ulWaitMask) & SERIAL_EV_RXFLAG) && eventChar != 0) {
        for (ULONG i = 0; i < Length; i++) {
            if (Data[i] == eventChar) {
                events |= SERIAL_EV_RXFLAG;
                break;
            }
        }
    }
    if (overflow) {
        Port->pCommStatus->Errors |= SERIAL_ERROR_QUEUEOVERRUN;
        if (ReadSharedUlong(&Port->pHandFlow->FlowReplace) & SERIAL_ERROR_CHAR) {
            MarkOverflow(Port);
            stored++;
        }
    }
    Port->pPerfStats->ReceivedCount += Length;
    if (stored > 0) {
        events |= SERIAL_EV_RXCHAR;
    }
    if (held + stored > Port->ulRingMark80) {
        events |= SERIAL_EV_RX80FULL;
    }
    if (events != 0) {
        UpdateModemStatus(Port, events, events, FALSE);
    }
}
