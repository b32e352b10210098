// A small world for the driver's spine: the driver loaded into a driver object, a bus whose
// physical device objects answer every request with success, devices plugged with their registry
// keys, requests sent the way the I/O manager sends them, and a teardown that takes every port
// apart (the driver's own removal handling is not part of these tests).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/completion.h"
#include "core/device_kind.h"
#include "core/dispatch_thread.h"
#include "core/driver_entry.h"
#include "core/driver_globals.h"
#include "core/port_extension.h"
#include "core/port_teardown.h"
#include "core/yoxdsp.h"
#include "data/yoxrd.h"
#include "data/yoxwt.h"
#include "tests/support/kernel_fixture.hpp"
#include "usb/add_device.h"
#include "yox/kernel/debug.hpp"
#include "yox/kernel/io.hpp"
#include "yox/kernel/objects.hpp"

namespace spine {

using namespace yox;

inline const std::u16string kServicesKey =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services";
inline const std::u16string kSerialComm = u"\\Registry\\Machine\\HARDWARE\\DEVICEMAP\\SERIALCOMM";

inline UNICODE_STRING Counted(const std::u16string& s) {
    UNICODE_STRING u;
    u.Buffer = reinterpret_cast<PWSTR>(const_cast<char16_t*>(s.data()));
    u.Length = static_cast<USHORT>(s.size() * sizeof(WCHAR));
    u.MaximumLength = u.Length;
    return u;
}

// A bus driver: its physical device objects complete every request with success and count them.
struct TestBus {
    static inline int requests[IRP_MJ_MAXIMUM_FUNCTION + 1];
    PDRIVER_OBJECT driver = nullptr;
    std::vector<PDEVICE_OBJECT> pdos;

    static NTSTATUS NTAPI Dispatch(PDEVICE_OBJECT, PIRP irp) {
        requests[IoGetCurrentIrpStackLocation(irp)->MajorFunction]++;
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_SUCCESS;
    }

    TestBus() {
        for (int& r : requests) {
            r = 0;
        }
        driver = kernel::CreateDriverObject(u"\\Driver\\testbus");
        for (auto& f : driver->MajorFunction) {
            f = Dispatch;
        }
    }
    // A new device function with its device key (values in device_values) and its driver key.
    PDEVICE_OBJECT Plug() {
        PDEVICE_OBJECT pdo = nullptr;
        EXPECT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &pdo),
                  STATUS_SUCCESS);
        pdo->Flags &= ~DO_DEVICE_INITIALIZING;
        std::u16string n = kernel::U16(std::to_string(pdos.size()));
        kernel::SetDeviceRegistryKeys(pdo, DeviceKey(pdos.size()), DriverKey(pdos.size()));
        pdos.push_back(pdo);
        return pdo;
    }
    static std::u16string DeviceKey(size_t i) {
        return u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\USB\\VID_0000&PID_0001\\" +
               kernel::U16(std::to_string(i));
    }
    static std::u16string DriverKey(size_t i) {
        return u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\Modem\\" +
               kernel::U16(std::to_string(i));
    }
    ~TestBus() {
        for (PDEVICE_OBJECT pdo : pdos) {
            IoDeleteDevice(pdo);
        }
        kernel::DeleteDriverObject(driver);
    }
};

// Stands in for InterruptThread's share of the work: completes what lands on a port's completion
// lists.
class Drainer {
  public:
    explicit Drainer(PPORT_EXTENSION port) : port_(port) {
        KeInitializeEvent(&stop_, NotificationEvent, FALSE);
        thread_ = kernel::StartThread("drainer", [this] { Run(); });
    }
    ~Drainer() {
        KeSetEvent(&stop_, IO_NO_INCREMENT, FALSE);
        kernel::JoinThread(thread_);
    }

  private:
    void Run() {
        PVOID events[] = {&stop_, &port_->ReadCompletionEvent, &port_->WriteCompletionEvent,
                          &port_->CancelledIoctlEvent, &port_->WaitCompletionEvent};
        KWAIT_BLOCK blocks[5];
        for (;;) {
            NTSTATUS w = KeWaitForMultipleObjects(5, events, WaitAny, Executive, KernelMode, FALSE,
                                                  nullptr, blocks);
            switch (w) {
                case STATUS_WAIT_0:
                    return;
                case STATUS_WAIT_1:
                    KeClearEvent(&port_->ReadCompletionEvent);
                    DrainCompletionList(port_, &port_->ReadCompletionList, &port_->ReadLock,
                                        &port_->ulReadRefs);
                    break;
                case STATUS_WAIT_2:
                    KeClearEvent(&port_->WriteCompletionEvent);
                    DrainCompletionList(port_, &port_->WriteCompletionList, &port_->WriteLock,
                                        &port_->ulWriteRefs);
                    break;
                case STATUS_WAIT_3:
                    KeClearEvent(&port_->CancelledIoctlEvent);
                    DrainCompletionList(port_, &port_->CancelledIoctlList, &port_->IoctlLock,
                                        &port_->ulDispatchRefs);
                    break;
                default:
                    KeClearEvent(&port_->WaitCompletionEvent);
                    DrainCompletionList(port_, &port_->WaitCompletionList, &port_->WaitLock,
                                        &port_->ulDispatchRefs);
                    break;
            }
        }
    }

    PPORT_EXTENSION port_;
    KEVENT stop_;
    PKTHREAD thread_;
};

// A request in flight, built as the I/O manager builds one for an application.
struct Request {
    KEVENT done;
    IO_STATUS_BLOCK iosb{};
    PIRP irp = nullptr;
    NTSTATUS returned = STATUS_SUCCESS;

    Request(PDEVICE_OBJECT device, const kernel::IoRequest& r) {
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        irp = kernel::BuildRequest(device, r, &done, &iosb);
        returned = IoCallDriver(device, irp);
    }
    NTSTATUS Wait() {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        return iosb.Status;
    }
};

inline NTSTATUS DeviceControl(PDEVICE_OBJECT device, ULONG code,
                              UCHAR major = IRP_MJ_DEVICE_CONTROL) {
    kernel::IoRequest r;
    r.major = major;
    r.code = code;
    Request request(device, r);
    return request.Wait();
}

// The driver, loaded under a service name, with the bus its devices come from.
struct Spine {
    PDRIVER_OBJECT driver = nullptr;
    TestBus bus;
    std::u16string service_path;
    bool unloaded = false;

    explicit Spine(std::u16string service_path_ = kServicesKey + u"\\yoxser")
        : service_path(std::move(service_path_)) {
        kernel::ClearDebugLines();
        driver = kernel::CreateDriverObject(u"\\Driver\\yoxser");
        UNICODE_STRING path = Counted(service_path);
        EXPECT_EQ(DriverEntry(driver, &path), STATUS_SUCCESS);
    }

    // Plugs a device whose device key names PortName (none when port_name is empty).
    PDEVICE_OBJECT Plug(const std::u16string& port_name) {
        PDEVICE_OBJECT pdo = bus.Plug();
        if (!port_name.empty()) {
            kernel::SetRegistryString(TestBus::DeviceKey(bus.pdos.size() - 1), u"PortName",
                                      port_name);
        }
        return pdo;
    }
    std::u16string DriverKeyOf(PDEVICE_OBJECT pdo) const {
        for (size_t i = 0; i < bus.pdos.size(); i++) {
            if (bus.pdos[i] == pdo) {
                return TestBus::DriverKey(i);
            }
        }
        return {};
    }
    NTSTATUS Add(PDEVICE_OBJECT pdo) {
        if (driver->DriverExtension->AddDevice == nullptr) {
            ADD_FAILURE() << "no AddDevice: the driver's entry failed";
            return STATUS_UNSUCCESSFUL;
        }
        return driver->DriverExtension->AddDevice(driver, pdo);
    }

    // Plugs and adds a device; returns its port device object.
    PDEVICE_OBJECT AddPort(const std::u16string& port_name) {
        PDEVICE_OBJECT pdo = Plug(port_name);
        const NTSTATUS status = Add(pdo);
        EXPECT_EQ(status, STATUS_SUCCESS) << "AddDevice failed";
        // A failed add may leave a port without its FDO: nothing for a test to use.
        return NT_SUCCESS(status) ? PortOf(pdo) : nullptr;
    }
    static PDEVICE_OBJECT PortOf(PDEVICE_OBJECT pdo) {
        for (PDEVICE_LIST_NODE n = gDeviceList; n != nullptr; n = n->pNext) {
            if (PortExtension(n->PortDeviceObject)->PhysicalDeviceObject == pdo) {
                return n->PortDeviceObject;
            }
        }
        return nullptr;
    }
    static std::vector<PDEVICE_OBJECT> Ports() {
        std::vector<PDEVICE_OBJECT> ports;
        for (PDEVICE_LIST_NODE n = gDeviceList; n != nullptr; n = n->pNext) {
            ports.push_back(n->PortDeviceObject);
        }
        return ports;
    }

    // Takes one port apart: its thread, its FDOs, its names and resources, its device object.
    static void RemovePort(PDEVICE_OBJECT port_device) {
        PPORT_EXTENSION port = PortExtension(port_device);
        EXPECT_EQ(StopDispatchThread(port), STATUS_SUCCESS);
        // Every FDO bound to the port, also one the chain could not record.
        for (PDEVICE_OBJECT d : kernel::DeviceObjectsOf(port_device->DriverObject)) {
            if (!IsPortDeviceObject(d) && FdoExtension(d)->PortDeviceObject == port_device) {
                IoDetachDevice(FdoExtension(d)->LowerDeviceObject);
                IoDeleteDevice(d);
            }
        }
        DeletePortNames(port_device);
        ReleasePortResources(port_device);
        for (PDEVICE_LIST_NODE* link = &gDeviceList; *link != nullptr; link = &(*link)->pNext) {
            if ((*link)->PortDeviceObject == port_device) {
                PDEVICE_LIST_NODE node = *link;
                *link = node->pNext;
                ExFreePool(node);
                break;
            }
        }
        IoDeleteDevice(port_device);
    }

    void Unload() {
        for (PDEVICE_OBJECT port : Ports()) {
            RemovePort(port);
        }
        if (driver->DriverUnload != nullptr) {  // null when the entry failed
            driver->DriverUnload(driver);
        }
        unloaded = true;
    }

    ~Spine() {
        if (!unloaded) {
            Unload();
        }
        kernel::DeleteDriverObject(driver);
    }
};

}  // namespace spine
