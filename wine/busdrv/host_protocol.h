/* The link between the bus driver and the device host process: two named pipes, one for each
 * direction, carrying framed messages. The bus driver says what the function driver asked of the
 * device (control requests with their setup packet, bulk and interrupt transfers, cancellations);
 * the host answers each with the outcome the device model gives, and plugs and unplugs the
 * device. Plain C over <stdint.h>, so the kernel-style bus driver and the Win32 host share it. */
#ifndef YOXBUS_HOST_PROTOCOL_H
#define YOXBUS_HOST_PROTOCOL_H

#include <stdint.h>

/* The host creates both pipes; the bus driver opens them as a client, and retries until they
 * are there, so either side may start first. */
#define YOXBUS_PIPE_TO_HOST_NT L"\\??\\pipe\\yoxbus-requests"
#define YOXBUS_PIPE_TO_BUS_NT L"\\??\\pipe\\yoxbus-answers"
#define YOXBUS_PIPE_TO_HOST_WIN32 "\\\\.\\pipe\\yoxbus-requests"
#define YOXBUS_PIPE_TO_BUS_WIN32 "\\\\.\\pipe\\yoxbus-answers"

/* Bus to host. */
#define YOXBUS_MSG_HELLO 1u    /* the bus driver is connected */
#define YOXBUS_MSG_CONTROL 2u  /* Setup, then wLength bytes when host to device */
#define YOXBUS_MSG_TRANSFER 3u /* Endpoint, Length; Length bytes follow when OUT */
#define YOXBUS_MSG_CANCEL 4u   /* Id: the request ended without its answer */
#define YOXBUS_MSG_STARTED 5u  /* the child's function driver saw its start succeed */
#define YOXBUS_MSG_REMOVED 6u  /* the child device object is gone */

/* Host to bus. */
#define YOXBUS_MSG_PLUG 16u     /* a device arrives: YOXBUS_PLUG follows */
#define YOXBUS_MSG_UNPLUG 17u   /* the device is gone: surprise removal */
#define YOXBUS_MSG_COMPLETE 18u /* Id, Status, Length; Length bytes follow for IN */

/* Largest data stage or transfer the link carries in one message. */
#define YOXBUS_MAX_DATA 65536u

#if defined(_MSC_VER) || defined(__GNUC__)
#pragma pack(push, 1)
#endif

typedef struct YOXBUS_MESSAGE {
    uint32_t Size; /* whole message: this header and the data after it */
    uint32_t Kind;
    uint32_t Id;
    uint32_t Status; /* USBD status of a completion */
    uint8_t Setup[8];
    uint8_t Endpoint; /* address, bit 7 set for IN */
    uint8_t Flags;    /* YOXBUS_FLAG_ */
    uint16_t Reserved;
    uint32_t Length; /* requested (IN) or carried (OUT, COMPLETE) bytes */
} YOXBUS_MESSAGE;

/* What the host says about the device it plugs; the bus builds the Plug and Play IDs. */
typedef struct YOXBUS_PLUG {
    uint16_t VendorId;
    uint16_t ProductId;
    uint16_t Release;
    uint8_t DeviceClass;
    uint8_t DeviceSubClass;
    uint8_t DeviceProtocol;
    uint8_t Reserved;
    char Serial[32]; /* instance ID, NUL-terminated */
} YOXBUS_PLUG;

#if defined(_MSC_VER) || defined(__GNUC__)
#pragma pack(pop)
#endif

#define YOXBUS_FLAG_SHORT_OK 0x01u

#endif
