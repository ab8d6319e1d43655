// Managed states: one shared instance per type for the life of the application. Registering a
// type that is already present keeps the first instance, so a state handed out earlier is never
// silently replaced behind its holders' backs.
#pragma once

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace app {

class StateRegistry {
public:
    // True when `state` was registered; false when a state of this type already was.
    template <class T>
    bool manage(std::shared_ptr<T> state) {
        std::lock_guard lock(mu_);
        return states_.try_emplace(std::type_index(typeid(T)), std::move(state)).second;
    }

    template <class T>
    std::shared_ptr<T> get() const {
        std::lock_guard lock(mu_);
        auto it = states_.find(std::type_index(typeid(T)));
        if (it == states_.end()) return nullptr;
        return std::static_pointer_cast<T>(it->second);
    }

private:
    mutable std::mutex mu_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace app
