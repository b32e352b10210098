// Fields that threads share without a lock are read and written only through these routines.
// Each access is one interlocked operation: free of data races on any processor, and a point at
// which the simulated kernel's scheduler may switch threads, so a race in the window between two
// accesses can be interleaved there. The kernel's interlocked operations work on 32-bit words; a
// smaller field is reached through the aligned word that holds it, so the rest of that word must
// be padding or fields shared the same way, and lie inside the same allocation.
#pragma once

#include "platform/kernel.h"

FORCEINLINE LONG ReadSharedLong(volatile LONG* Field) {
    return InterlockedCompareExchange(Field, 0, 0);
}

FORCEINLINE VOID WriteSharedLong(volatile LONG* Field, LONG Value) {
    InterlockedExchange(Field, Value);
}

FORCEINLINE ULONG ReadSharedUlong(volatile ULONG* Field) {
    return (ULONG)ReadSharedLong((volatile LONG*)Field);
}

FORCEINLINE VOID WriteSharedUlong(volatile ULONG* Field, ULONG Value) {
    WriteSharedLong((volatile LONG*)Field, (LONG)Value);
}

FORCEINLINE PVOID ReadSharedPointer(PVOID volatile* Field) {
    return InterlockedCompareExchangePointer(Field, NULL, NULL);
}

FORCEINLINE VOID WriteSharedPointer(PVOID volatile* Field, PVOID Value) {
    InterlockedExchangePointer(Field, Value);
}

// A settings record that one thread changes while others read it: copied a field at a time, so
// a reader may see a mix of old and new fields, but never a torn one.
FORCEINLINE VOID WriteSharedUlongs(volatile ULONG* To, const ULONG* From, ULONG Count) {
    for (ULONG i = 0; i < Count; i++) {
        WriteSharedUlong(&To[i], From[i]);
    }
}

FORCEINLINE VOID ReadSharedUlongs(ULONG* To, volatile ULONG* From, ULONG Count) {
    for (ULONG i = 0; i < Count; i++) {
        To[i] = ReadSharedUlong(&From[i]);
    }
}

// The aligned word that holds a small field, and the field's place in it (i386 is little-endian).
FORCEINLINE volatile LONG* SharedWordOf(volatile VOID* Field) {
    return (volatile LONG*)((ULONG_PTR)Field & ~(ULONG_PTR)3);
}

FORCEINLINE ULONG SharedShiftOf(volatile VOID* Field) {
    return (ULONG)((ULONG_PTR)Field & 3) * 8;
}

FORCEINLINE ULONG ReadSharedBits(volatile VOID* Field, ULONG Mask) {
    return ((ULONG)ReadSharedLong(SharedWordOf(Field)) >> SharedShiftOf(Field)) & Mask;
}

// Replaces the field's bits and leaves the rest of the word as the other writers left it.
FORCEINLINE VOID WriteSharedBits(volatile VOID* Field, ULONG Mask, ULONG Value) {
    volatile LONG* word = SharedWordOf(Field);
    const ULONG shift = SharedShiftOf(Field);
    LONG old = ReadSharedLong(word);
    for (;;) {
        const LONG next = (LONG)(((ULONG)old & ~(Mask << shift)) | ((Value & Mask) << shift));
        const LONG seen = InterlockedCompareExchange(word, next, old);
        if (seen == old) {
            return;
        }
        old = seen;
    }
}

// Irp->Cancel: set by the I/O manager under the cancel spin lock, read by the driver without it.
// A marked load (one plain move on i386): the I/O manager's cancel is already a switch point.
FORCEINLINE BOOLEAN IrpCancelled(PIRP Irp) {
    return __atomic_load_n(&Irp->Cancel, __ATOMIC_RELAXED);
}

FORCEINLINE UCHAR ReadSharedUchar(volatile UCHAR* Field) {
    return (UCHAR)ReadSharedBits(Field, 0xFF);
}

FORCEINLINE VOID WriteSharedUchar(volatile UCHAR* Field, UCHAR Value) {
    WriteSharedBits(Field, 0xFF, Value);
}

FORCEINLINE VOID WriteSharedUchars(volatile UCHAR* To, const UCHAR* From, ULONG Count) {
    for (ULONG i = 0; i < Count; i++) {
        WriteSharedUchar(&To[i], From[i]);
    }
}

FORCEINLINE VOID ReadSharedUchars(UCHAR* To, volatile UCHAR* From, ULONG Count) {
    for (ULONG i = 0; i < Count; i++) {
        To[i] = ReadSharedUchar(&From[i]);
    }
}

// An aligned USHORT never straddles two words.
FORCEINLINE USHORT ReadSharedUshort(volatile USHORT* Field) {
    return (USHORT)ReadSharedBits(Field, 0xFFFF);
}

FORCEINLINE VOID WriteSharedUshort(volatile USHORT* Field, USHORT Value) {
    WriteSharedBits(Field, 0xFFFF, Value);
}
