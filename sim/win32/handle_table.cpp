#include "handle_table.hpp"

#include "yox/kernel/kernel.hpp"

namespace yox::win32 {
namespace {

// Handles are small multiples of four, as on the platform; 0 and -1 never name an object.
constexpr uintptr_t kFirstHandle = 0x40;

// The process of each simulated thread.
::yox::kernel::ThreadLocal<std::shared_ptr<Process>> t_process;

}  // namespace

Process::~Process() {
    for (PKTHREAD t : threads_) {
        ObDereferenceObject(t);
    }
}

void* Process::Insert(std::shared_ptr<Object> object) {
    std::lock_guard g(mu_);
    const uintptr_t value = kFirstHandle + 4 * next_++;
    handles_.emplace(value, std::move(object));
    return reinterpret_cast<void*>(value);
}

std::shared_ptr<Object> Process::Lookup(void* handle) {
    std::lock_guard g(mu_);
    auto it = handles_.find(reinterpret_cast<uintptr_t>(handle));
    return it == handles_.end() ? nullptr : it->second;
}

bool Process::Close(void* handle) {
    std::shared_ptr<Object> object;
    {
        std::lock_guard g(mu_);
        auto it = handles_.find(reinterpret_cast<uintptr_t>(handle));
        if (it == handles_.end()) {
            return false;
        }
        object = std::move(it->second);
        handles_.erase(it);
    }
    object->HandleClosed();
    return true;
}

void Process::Exit() {
    {
        std::lock_guard g(memory_mu_);
        exiting_ = true;
    }
    std::map<uintptr_t, std::shared_ptr<Object>> open;
    {
        std::lock_guard g(mu_);
        open.swap(handles_);
    }
    for (auto& [value, object] : open) {
        object->HandleClosed();
    }
    open.clear();
    std::vector<PKTHREAD> threads;
    {
        std::lock_guard g(mu_);
        threads.swap(threads_);
    }
    for (PKTHREAD t : threads) {
        KeWaitForSingleObject(t, UserRequest, UserMode, FALSE, nullptr);
        ObDereferenceObject(t);
    }
}

void Process::AddThread(PKTHREAD thread) {
    ObReferenceObject(thread);
    std::lock_guard g(mu_);
    threads_.push_back(thread);
}

Process& CurrentProcess() {
    return *CurrentProcessShared();
}

std::shared_ptr<Process> CurrentProcessShared() {
    std::shared_ptr<Process>& process = t_process.Get();
    if (!process) {
        // Kept for the life of the host process, never torn down behind a shut-down kernel.
        static auto* outside = new std::shared_ptr<Process>(std::make_shared<Process>("outside"));
        process = *outside;
    }
    return process;
}

void EnterProcess(std::shared_ptr<Process> process) {
    t_process.Get() = std::move(process);
}

}  // namespace yox::win32
