#pragma once

#include <memory>
#include <string>
#include <vector>

namespace tavrin::visual {

// Runs an ONNX network on the CPU with OpenVINO, which runs the text
// detector's network about twice as fast as OpenCV 4.6's dnn module.
//
// OpenVINO is neither linked nor needed to build: its C library is opened
// when a network is first loaded (from beside the Python module, where pip
// puts the `openvino` package; from where that package was when this was
// built; or from the loader's search path). A process without it has no
// OpenVINO network and the caller uses another runtime; importing the
// module never depends on it.
//
// Owns the compiled network and a pool of inference requests (each used by one
// thread at a time); borrows the input only for a run.
//
// Thread safety: run() may be called from any number of threads at once. Each
// run uses one thread, the caller's share of OpenVINO's pool.
class OpenVinoNet {
public:
    // The network in model_path compiled for this machine's CPU, or nullptr
    // with `why` set when OpenVINO cannot be opened or cannot take the model.
    static std::unique_ptr<OpenVinoNet> load(const std::string& model_path, std::string& why);
    ~OpenVinoNet();
    OpenVinoNet(const OpenVinoNet&) = delete;
    OpenVinoNet& operator=(const OpenVinoNet&) = delete;

    // The network's first output, flattened, for one input of shape
    // 1 x channels x height x width (channel planes one after another).
    // Empty when the network fails on it.
    std::vector<float> run(const float* input, int channels, int height, int width) const;

private:
    struct Impl;
    explicit OpenVinoNet(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace tavrin::visual
