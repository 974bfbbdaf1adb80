// Architecture hooks: the Phi-3 family.
//
// A Phi-3 decoder block has two fused projections (`qkv_proj`, `gate_up_proj`), so every
// quantization group holds one layer and both quant hooks name the same groups; the
// per-channel hook is an empty subclass of the per-tensor one.
#include "blocks.h"
#include "hooks/arch/fused_pair.h"
#include "py/object.h"

namespace qor {
namespace {

const family::FusedPairFamily kPhi3 = {
    "Phi3",
    "Phi3Config",
    "model.layers.",
    "num_hidden_layers",
    "model",
    "layers",
    0.8,
    {".self_attn.qkv_proj", ".self_attn.o_proj", ".mlp.gate_up_proj", ".mlp.down_proj"},
    {
        {{".input_layernorm.weight"}, {".self_attn.qkv_proj.weight"}, ".self_attn.qkv_proj", ".self_attn"},
        {{".post_attention_layernorm.weight"}, {".mlp.gate_up_proj.weight"}, ".mlp.gate_up_proj", ".mlp"},
    },
    {".self_attn.o_proj", ".mlp.gate_up_proj", ".mlp.down_proj"},
};

}  // namespace

void define_phi3_hooks(py::module_& m) {
  import_from("typing", "Dict");
  import_from("typing", "List");
  import_from("typing", "Optional");
  import_from("typing", "Tuple");
  import_from("typing", "Type");
  import_from("typing", "cast");
  import_module("torch");
  import_from("transformers", "Phi3Config");
  import_from("transformers", "PretrainedConfig");
  import_from("transformers", "PreTrainedModel");

  family::define_fused_pair_family(m, kPhi3);
}

}  // namespace qor
