#include "visual/openvino_net.h"

#include <mutex>

#ifdef TAVRIN_HAVE_OPENVINO
#include <dirent.h>
#include <dlfcn.h>

#include <cstdint>
#include <type_traits>
#endif

namespace tavrin::visual {

#ifdef TAVRIN_HAVE_OPENVINO

namespace {

// The part of OpenVINO's C interface used here, declared by hand so that
// building needs nothing of OpenVINO: opaque handles, a status (0 is
// success), a shape and these calls, unchanged since its 2022.1 release.
struct ov_core_t;
struct ov_model_t;
struct ov_compiled_model_t;
struct ov_infer_request_t;
struct ov_tensor_t;
struct ov_shape_t {
    std::int64_t rank;
    std::int64_t* dims;
};
using ov_status = int;
constexpr ov_status OK = 0;

struct OpenVinoApi {
    ov_status (*core_create)(ov_core_t**) = nullptr;
    void (*core_free)(ov_core_t*) = nullptr;
    ov_status (*read_model)(const ov_core_t*, const char*, const char*, ov_model_t**) = nullptr;
    void (*model_free)(ov_model_t*) = nullptr;
    ov_status (*compile_model)(const ov_core_t*, const ov_model_t*, const char*, std::size_t, ov_compiled_model_t**,
                               ...) = nullptr;
    void (*compiled_model_free)(ov_compiled_model_t*) = nullptr;
    ov_status (*create_infer_request)(const ov_compiled_model_t*, ov_infer_request_t**) = nullptr;
    void (*infer_request_free)(ov_infer_request_t*) = nullptr;
    ov_status (*set_input_tensor)(ov_infer_request_t*, const ov_tensor_t*) = nullptr;
    ov_status (*infer)(ov_infer_request_t*) = nullptr;
    ov_status (*get_output_tensor)(const ov_infer_request_t*, ov_tensor_t**) = nullptr;
    ov_status (*shape_create)(std::int64_t, const std::int64_t*, ov_shape_t*) = nullptr;
    ov_status (*shape_free)(ov_shape_t*) = nullptr;
    ov_status (*tensor_from_host)(int, ov_shape_t, void*, ov_tensor_t**) = nullptr;
    ov_status (*tensor_size)(const ov_tensor_t*, std::size_t*) = nullptr;
    ov_status (*tensor_byte_size)(const ov_tensor_t*, std::size_t*) = nullptr;
    ov_status (*tensor_data)(const ov_tensor_t*, void**) = nullptr;
    void (*tensor_free)(ov_tensor_t*) = nullptr;
    const char* (*last_error)() = nullptr;  // newer releases only
    int f32 = -1;                            // the element type code of 32-bit floats
};

// The folder this code was loaded from (the Python module's, in an install).
std::string own_folder() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&own_folder), &info) == 0 || info.dli_fname == nullptr) return {};
    const std::string path = info.dli_fname;
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// OpenVINO's C library in a folder, whatever its release number: the C
// interface keeps its calls from release to release.
std::string c_library_in(const std::string& folder) {
    std::string found;
    if (DIR* dir = opendir(folder.c_str())) {
        while (const dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name.rfind("libopenvino_c.so", 0) == 0 && (found.empty() || name > found)) found = name;
        }
        closedir(dir);
    }
    return found.empty() ? found : folder + "/" + found;
}

// The code of 32-bit floats in the element type list, which gained and lost
// entries before it across releases (4 in recent ones, 5 in early ones): the
// candidate whose tensor of one element takes four bytes.
int float_type_code(const OpenVinoApi& api) {
    std::int64_t one = 1;
    ov_shape_t shape{};
    if (api.shape_create(1, &one, &shape) != OK) return -1;
    float value = 0.0f;
    int found = -1;
    for (int code : {4, 5}) {
        ov_tensor_t* tensor = nullptr;
        std::size_t bytes = 0;
        const bool made = api.tensor_from_host(code, shape, &value, &tensor) == OK;
        if (made && api.tensor_byte_size(tensor, &bytes) == OK && bytes == sizeof(float)) found = code;
        if (tensor) api.tensor_free(tensor);
        if (found >= 0) break;
    }
    api.shape_free(&shape);
    return found;
}

// Opens OpenVINO's C library once per process; nullptr (and why) when it is
// not there or lacks a call. The library stays open for the process's life.
const OpenVinoApi* open_api(std::string& why) {
    static std::once_flag once;
    static OpenVinoApi api;
    static const OpenVinoApi* opened = nullptr;
    static std::string failure;
    std::call_once(once, [] {
        // Beside this module (pip's `openvino` package), then where it was
        // when this was built (for programs that do not sit beside it), then
        // the loader's own search (a system-wide install).
        std::vector<std::string> candidates = {c_library_in(own_folder() + "/openvino/libs")};
#ifdef TAVRIN_OPENVINO_C_LIBRARY
        candidates.emplace_back(TAVRIN_OPENVINO_C_LIBRARY);
#endif
        candidates.emplace_back("libopenvino_c.so");
        void* library = nullptr;
        for (const std::string& path : candidates) {
            if (path.empty()) continue;
            library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (library) break;
            const char* error = dlerror();
            failure = error ? error : "cannot open " + path;
        }
        if (!library) {
            if (failure.empty()) failure = "OpenVINO's C library was not found";
            return;
        }
        bool complete = true;
        auto find = [&](auto& call, const char* name) {
            call = reinterpret_cast<std::remove_reference_t<decltype(call)>>(dlsym(library, name));
            if (!call) {
                complete = false;
                failure = std::string("OpenVINO's C library lacks ") + name;
            }
        };
        find(api.core_create, "ov_core_create");
        find(api.core_free, "ov_core_free");
        find(api.read_model, "ov_core_read_model");
        find(api.model_free, "ov_model_free");
        find(api.compile_model, "ov_core_compile_model");
        find(api.compiled_model_free, "ov_compiled_model_free");
        find(api.create_infer_request, "ov_compiled_model_create_infer_request");
        find(api.infer_request_free, "ov_infer_request_free");
        find(api.set_input_tensor, "ov_infer_request_set_input_tensor");
        find(api.infer, "ov_infer_request_infer");
        find(api.get_output_tensor, "ov_infer_request_get_output_tensor");
        find(api.shape_create, "ov_shape_create");
        find(api.shape_free, "ov_shape_free");
        find(api.tensor_from_host, "ov_tensor_create_from_host_ptr");
        find(api.tensor_size, "ov_tensor_get_size");
        find(api.tensor_byte_size, "ov_tensor_get_byte_size");
        find(api.tensor_data, "ov_tensor_data");
        find(api.tensor_free, "ov_tensor_free");
        api.last_error = reinterpret_cast<const char* (*)()>(dlsym(library, "ov_get_last_err_msg"));
        if (complete) api.f32 = float_type_code(api);
        if (api.f32 < 0) {
            complete = false;
            if (failure.empty()) failure = "OpenVINO's C library has no recognisable 32-bit float type";
        }
        if (complete) opened = &api;
    });
    if (!opened) why = failure;
    return opened;
}

}  // namespace

struct OpenVinoNet::Impl {
    const OpenVinoApi* api = nullptr;
    ov_core_t* core = nullptr;
    ov_compiled_model_t* compiled = nullptr;
    mutable std::mutex mutex;
    mutable std::vector<ov_infer_request_t*> idle;  // requests not in use

    ~Impl() {
        for (ov_infer_request_t* request : idle) api->infer_request_free(request);
        if (compiled) api->compiled_model_free(compiled);
        if (core) api->core_free(core);
    }
    std::string last_error() const {
        const char* message = api->last_error ? api->last_error() : nullptr;
        std::string text = message ? message : "";
        return text.empty() ? "unknown error" : text;
    }
    ov_infer_request_t* borrow() const {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!idle.empty()) {
                ov_infer_request_t* request = idle.back();
                idle.pop_back();
                return request;
            }
        }
        ov_infer_request_t* request = nullptr;
        return api->create_infer_request(compiled, &request) == OK ? request : nullptr;
    }
    void give_back(ov_infer_request_t* request) const {
        std::lock_guard<std::mutex> lock(mutex);
        idle.push_back(request);
    }
};

OpenVinoNet::OpenVinoNet(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
OpenVinoNet::~OpenVinoNet() = default;

std::unique_ptr<OpenVinoNet> OpenVinoNet::load(const std::string& model_path, std::string& why) {
    const OpenVinoApi* api = open_api(why);
    if (!api) return nullptr;
    auto impl = std::make_unique<Impl>();
    impl->api = api;
    if (api->core_create(&impl->core) != OK) {
        why = "OpenVINO: " + impl->last_error();
        return nullptr;
    }
    ov_model_t* model = nullptr;
    if (api->read_model(impl->core, model_path.c_str(), nullptr, &model) != OK) {
        why = "OpenVINO cannot read " + model_path + ": " + impl->last_error();
        return nullptr;
    }
    // One thread per run: every calling thread runs its own request, as
    // every Tesseract reader does, so the engine's callers set the parallelism.
    // Full single precision keeps results the same on every CPU.
    const ov_status status = api->compile_model(impl->core, model, "CPU", 8, &impl->compiled, "INFERENCE_NUM_THREADS", "1",
                                                  "NUM_STREAMS", "1", "PERFORMANCE_HINT", "LATENCY",
                                                  "INFERENCE_PRECISION_HINT", "f32");
    api->model_free(model);
    if (status != OK) {
        why = "OpenVINO cannot compile " + model_path + ": " + impl->last_error();
        return nullptr;
    }
    return std::unique_ptr<OpenVinoNet>(new OpenVinoNet(std::move(impl)));
}

std::vector<float> OpenVinoNet::run(const float* input, int channels, int height, int width) const {
    std::vector<float> output;
    const OpenVinoApi& api = *impl_->api;
    ov_infer_request_t* request = impl_->borrow();
    if (!request) return output;
    const std::int64_t dims[4] = {1, channels, height, width};
    ov_shape_t shape{};
    ov_tensor_t* in = nullptr;
    ov_tensor_t* out = nullptr;
    if (api.shape_create(4, dims, &shape) == OK) {
        // OpenVINO only reads the input; its signature takes a mutable pointer.
        if (api.tensor_from_host(api.f32, shape, const_cast<float*>(input), &in) == OK && api.set_input_tensor(request, in) == OK &&
            api.infer(request) == OK && api.get_output_tensor(request, &out) == OK) {
            std::size_t size = 0;
            void* data = nullptr;
            if (api.tensor_size(out, &size) == OK && api.tensor_data(out, &data) == OK && data)
                output.assign(static_cast<const float*>(data), static_cast<const float*>(data) + size);
        }
        api.shape_free(&shape);
    }
    if (out) api.tensor_free(out);
    if (in) api.tensor_free(in);
    impl_->give_back(request);
    return output;
}

#else  // built without OpenVINO support (no text detector, or not a Unix)

struct OpenVinoNet::Impl {};

OpenVinoNet::OpenVinoNet(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
OpenVinoNet::~OpenVinoNet() = default;

std::unique_ptr<OpenVinoNet> OpenVinoNet::load(const std::string&, std::string& why) {
    why = "this build does not use OpenVINO";
    return nullptr;
}

std::vector<float> OpenVinoNet::run(const float*, int, int, int) const { return {}; }

#endif

}  // namespace tavrin::visual
