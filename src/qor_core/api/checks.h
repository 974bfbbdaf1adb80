// The checks `quantize` makes of its inputs before any weight is read, and of the weights and
// results once they exist.
#pragma once

#include "py/object.h"

namespace qor {

// ---------------------------------------------------------------- options (nothing is read)
// True or False; with `none_allowed` also None.
void check_flag(const char* name, py::handle value, bool none_allowed);
void check_pedantic_level(py::handle value);
void check_batch_size(py::handle value);
// A device this process can compute on (not "meta", not an accelerator that is missing).
void check_device(py::handle value);
// A non-empty path of valid text: writable as UTF-8, without a NUL character.
void check_save_dir_value(py::handle save_dir);

// ---------------------------------------------------------------- inputs (before loading)
// `save_dir` can be made and written: no file and no link that leads nowhere among it and its
// ancestors; a file can be created in the nearest existing ancestor of its parent, where the
// save stages the checkpoint, and renamed from there into save_dir when it exists. When that
// rename or the creation fails, the save stages inside an existing save_dir, so a file must be
// creatable there instead.
void check_save_dir_writable(py::handle save_dir);
// The calibration data looks like a dataset of per-sample mappings of 1-D tensors whose token ids
// lie in the configuration's vocabulary, without `labels`, every sample of a sized, indexable
// dataset holding a token, and its first batch (of `batch_size` samples, or of the search's first
// size) can be stacked; or it is a DataLoader whose first batch is such a mapping. The data can be
// read more than once: an iterator, a stream whose `__iter__` hands back one iterator, and a
// DataLoader over either or with an iterator as its sampler are refused unread; a stream (or a
// DataLoader over one) is read twice and refused when its second iteration does not start with
// its first item. Reads its first sample, each later sample's `input_ids` and its first batch,
// and leaves torch's and Python's random generators (and NumPy's, once imported), and the
// torch.Generator and random.Random objects that the data, a DataLoader, its dataset, sampler and
// batch sampler hold, in the states it found them in.
void check_calib_data(py::handle data, py::handle batch_size, py::handle config);
// The hook factory finds at least one decoder block to quantize.
void check_block_count(py::handle factory);
// AWQ can pack the layer widths that the configuration gives.
void check_awq_widths(py::handle config);
// The checkpoint is not one of the quantized checkpoints `quantize` writes: its configuration
// carries no `quantization_config` of one of the methods.
void check_not_quantized(py::handle config, py::handle model_name_or_path);
// The dtype the model is loaded in: the configuration's, with float64 read as float32.
py::object load_dtype(py::handle config);
// The checkpoint's tokenizer; a failure is reported as the tokenizer's.
py::object load_tokenizer(py::handle model_name_or_path, py::handle cache_dir, py::handle trust_remote_code);

// ---------------------------------------------------------------- weights and results
// Refuses weights the loader reported missing and floating-point parameters holding NaN or
// infinite values. One pass over the parameters.
void check_loaded_weights(py::handle model, py::handle loading_info);
// Refuses a run whose result holds NaN or infinite values (scales, norms, weights), naming
// the layer, before anything is saved.
void check_run_result(py::handle model);

}  // namespace qor
