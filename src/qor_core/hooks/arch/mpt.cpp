// Architecture hooks: the MPT family ("MPTForCausalLM" and "MptForCausalLM").
//
// An MPT decoder block has one fused attention projection (`Wqkv`) and an ungated
// feed-forward network, so every quantization group holds one layer and both quant hooks
// name the same groups; the per-channel hook is an empty subclass of the per-tensor one.
// The block count is the configuration's `n_layers`.
#include "blocks.h"
#include "hooks/arch/fused_pair.h"
#include "py/object.h"

namespace qor {
namespace {

const family::FusedPairFamily kMpt = {
    "Mpt",
    "MptConfig",
    "transformer.blocks.",
    "n_layers",
    "transformer",
    "blocks",
    0.5,
    {".attn.Wqkv", ".attn.out_proj", ".ffn.up_proj", ".ffn.down_proj"},
    {
        {{".norm_1.weight"}, {".attn.Wqkv.weight"}, ".attn.Wqkv", ".attn"},
        {{".norm_2.weight"}, {".ffn.up_proj.weight"}, ".ffn.up_proj", ".ffn"},
    },
    {".attn.out_proj", ".ffn.up_proj", ".ffn.down_proj"},
};

}  // namespace

void define_mpt_hooks(py::module_& m) {
  import_from("typing", "Dict");
  import_from("typing", "List");
  import_from("typing", "Optional");
  import_from("typing", "Tuple");
  import_from("typing", "Type");
  import_from("typing", "cast");
  import_module("torch");
  import_from("transformers", "MptConfig");
  import_from("transformers", "PretrainedConfig");
  import_from("transformers", "PreTrainedModel");

  family::define_fused_pair_family(m, kMpt);
}

}  // namespace qor
