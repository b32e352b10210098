// A configuration descriptor comes from the device: every length in it is checked against what
// the device actually sent before the rest of the driver, or the USB library, walks it.
#include "usb/configuration_descriptor.h"

namespace {

PUCHAR EndOf(PUSB_CONFIGURATION_DESCRIPTOR Config) {
    return reinterpret_cast<PUCHAR>(Config) + Config->wTotalLength;
}

// A bulk endpoint whose packets hold no byte (a wMaxPacketSize of 0, or only the high-speed
// multiplier bits) could never move the data the port exists for.
BOOLEAN DataEndpointCarriesData(PUSB_ENDPOINT_DESCRIPTOR Endpoint) {
    if ((Endpoint->bmAttributes & USB_ENDPOINT_TYPE_MASK) != USB_ENDPOINT_TYPE_BULK) {
        return TRUE;
    }
    return (Endpoint->wMaxPacketSize & 0x7FF) != 0;
}

}  // namespace

PUSB_COMMON_DESCRIPTOR NextDescriptor(PUSB_CONFIGURATION_DESCRIPTOR Config,
                                      PUSB_COMMON_DESCRIPTOR Current) {
    PUCHAR End = EndOf(Config);
    PUCHAR Next = Current == NULL ? reinterpret_cast<PUCHAR>(Config)
                                  : reinterpret_cast<PUCHAR>(Current) + Current->bLength;
    if (Next >= End || (ULONG)(End - Next) < sizeof(USB_COMMON_DESCRIPTOR)) {
        return NULL;
    }
    // A bLength of 0 (or 1) would never advance the walk: such a descriptor ends it, as one
    // that runs past the end does, and CheckConfigurationDescriptor refuses the configuration.
    PUSB_COMMON_DESCRIPTOR Descriptor = reinterpret_cast<PUSB_COMMON_DESCRIPTOR>(Next);
    if (Descriptor->bLength < sizeof(USB_COMMON_DESCRIPTOR) ||
        Descriptor->bLength > (ULONG)(End - Next)) {
        return NULL;
    }
    return Descriptor;
}

NTSTATUS CheckConfigurationDescriptor(PUSB_CONFIGURATION_DESCRIPTOR Config, ULONG BytesReturned) {
    if (BytesReturned < sizeof(USB_CONFIGURATION_DESCRIPTOR) ||
        Config->bLength < sizeof(USB_CONFIGURATION_DESCRIPTOR) ||
        Config->bDescriptorType != USB_CONFIGURATION_DESCRIPTOR_TYPE ||
        Config->wTotalLength < Config->bLength || Config->wTotalLength > BytesReturned ||
        Config->bNumInterfaces == 0) {
        return STATUS_DEVICE_DATA_ERROR;
    }

    // Every descriptor must fit exactly; endpoints are counted against the bNumEndpoints of the
    // interface descriptor they follow.
    ULONG Walked = 0;
    ULONG EndpointsOwed = 0;
    for (PUSB_COMMON_DESCRIPTOR Descriptor = NextDescriptor(Config, NULL); Descriptor != NULL;
         Descriptor = NextDescriptor(Config, Descriptor)) {
        Walked += Descriptor->bLength;
        switch (Descriptor->bDescriptorType) {
            case USB_INTERFACE_DESCRIPTOR_TYPE:
                if (EndpointsOwed != 0 || Descriptor->bLength < sizeof(USB_INTERFACE_DESCRIPTOR)) {
                    return STATUS_DEVICE_DATA_ERROR;
                }
                EndpointsOwed =
                    reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(Descriptor)->bNumEndpoints;
                break;
            case USB_ENDPOINT_DESCRIPTOR_TYPE:
                if (Descriptor->bLength < sizeof(USB_ENDPOINT_DESCRIPTOR) ||
                    !DataEndpointCarriesData(
                        reinterpret_cast<PUSB_ENDPOINT_DESCRIPTOR>(Descriptor))) {
                    return STATUS_DEVICE_DATA_ERROR;
                }
                if (EndpointsOwed != 0) {
                    --EndpointsOwed;
                }
                break;
            case USB_CONFIGURATION_DESCRIPTOR_TYPE:
                if (Walked != Descriptor->bLength) {
                    return STATUS_DEVICE_DATA_ERROR;  // a second configuration inside this one
                }
                break;
            default:
                break;
        }
    }
    // The walk stops early only at a descriptor that does not fit.
    if (Walked != Config->wTotalLength || EndpointsOwed != 0) {
        return STATUS_DEVICE_DATA_ERROR;
    }
    return STATUS_SUCCESS;
}

PUSB_INTERFACE_DESCRIPTOR FirstInterfaceDescriptor(PUSB_CONFIGURATION_DESCRIPTOR Config) {
    for (PUSB_COMMON_DESCRIPTOR Descriptor = NextDescriptor(Config, NULL); Descriptor != NULL;
         Descriptor = NextDescriptor(Config, Descriptor)) {
        if (Descriptor->bDescriptorType == USB_INTERFACE_DESCRIPTOR_TYPE) {
            return reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(Descriptor);
        }
    }
    return NULL;
}
