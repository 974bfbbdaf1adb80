// The weight-rewriting stages: static smoothing, the AWQ scale search and the clip search.
#include "pipeline/common.h"

#include "calibration/scales.h"

namespace qor::pipeline {
namespace {

std::vector<at::Tensor> tensors_of(py::handle seq) {
  std::vector<at::Tensor> out;
  for (py::handle t : seq) out.push_back(tensor(t));
  return out;
}

py::list parameters_named(py::handle model, py::handle names) {
  py::list out;
  for (py::handle name : names) out.append(model.attr("get_parameter")(name));
  return out;
}

// The bias of the module that owns each pre-activation weight ("X.weight" gives X's bias), or
// None. A producer's output is scaled only when its bias is divided along with its weight.
py::list producer_biases(py::handle model, py::handle pre_names) {
  static const std::string suffix = ".weight";
  py::list out;
  for (py::handle name : pre_names) {
    std::string n = text_of(name);
    py::object bias = py::none();
    if (n.size() > suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0) {
      py::object owner = model.attr("get_submodule")(n.substr(0, n.size() - suffix.size()));
      bias = py::getattr(owner, "bias", py::none());
    }
    out.append(bias);
  }
  return out;
}

// The key of the smallest value, the first one among equals (Python's `min` over the map).
py::object first_minimum(py::object losses) {
  py::object best_key, best_loss;
  for (py::handle item : losses.attr("items")()) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    if (!best_key) {
      best_key = pair[0];
      best_loss = pair[1];
      continue;
    }
    int smaller = PyObject_RichCompareBool(py::object(pair[1]).ptr(), best_loss.ptr(), Py_LT);
    if (smaller < 0) throw py::error_already_set();
    if (smaller) {
      best_key = pair[0];
      best_loss = pair[1];
    }
  }
  if (!best_key) {
    PyErr_SetString(PyExc_ValueError, "min() arg is an empty sequence");
    throw py::error_already_set();
  }
  return best_key;
}

// The assertions of `smooth` on one group, in its order: both lists hold a tensor; every
// consumer is 2-D, has C columns (C: the first producer's size(0)) and lies on the first
// producer's device; the statistic has the shape (C).
void check_smoothing_group(const std::vector<at::Tensor>& pre, const std::vector<at::Tensor>& post,
                           const at::Tensor& act_max) {
  check(!pre.empty() && !post.empty());
  if (pre.empty() || post.empty()) return;
  const int64_t C = pre[0].dim() > 0 ? pre[0].size(0) : 1;
  for (const at::Tensor& W : post) {
    check(W.dim() == 2);
    check(W.dim() < 2 || W.size(1) == C, py::make_tuple(wrap(W).attr("shape"), C));
    check(W.device() == pre[0].device());
  }
  check(act_max.dim() == 1 && act_max.size(0) == C);
}

// A weight as the rows the clip bounds it by: groups of `group_size` values, or its own rows.
at::Tensor clip_rows(const at::Tensor& weight, py::handle group_size) {
  at::Tensor w = weight.detach();
  return group_size.is_none() ? w.reshape({-1, w.size(-1)}) : w.reshape({-1, group_size.cast<int64_t>()});
}

// Runs every calibration batch through the model once, with `use_cache` false, in inference mode.
void run_loader(py::handle model, py::handle loader, py::handle device) {
  c10::InferenceMode guard;
  float32_forwards(model, [&] {
    CalibrationForward run(model);
    for (py::handle batch : loader) run(move_batch(batch, device));
  });
}

}  // namespace

py::object make_smoothing_stage() {
  py::object init = method("__init__", {"self", "hook"}, [](const Args& args) -> py::object {
    args["self"].attr("hook") = args["hook"];
    return py::none();
  }, "Keep the smoothing hook.");

  py::object smooth = method("smooth",
      {"self", "pre_act_params", "post_act_params", "activation_max", "*", {"default_smoothing_alpha", 0.5},
       {"epsilon", 1e-5}},
      [](const Args& args) -> py::object {
    py::object pre_list = args["pre_act_params"];
    py::object post_list = args["post_act_params"];
    py::object act_obj = args["activation_max"];
    double alpha = py::float_(args["default_smoothing_alpha"]).cast<double>();
    double epsilon = py::float_(args["epsilon"]).cast<double>();

    std::vector<at::Tensor> pre = tensors_of(pre_list);
    std::vector<at::Tensor> post = tensors_of(post_list);
    at::Tensor act_max = tensor(act_obj);
    check_smoothing_group(pre, post, act_max);
    // Without assertions an empty list fails as Python's own indexing would.
    if (pre.empty() || post.empty()) throw py::index_error("list index out of range");
    aten([&] {
      // Inside inference mode, whatever mode the caller runs in: tensors made in inference mode
      // are written too, and nothing is recorded for gradients.
      c10::InferenceMode mode;
      const int64_t C = pre[0].size(0);
      const c10::Device device = pre[0].device();
      const at::ScalarType dtype = pre[0].scalar_type();
      at::Tensor act = act_max.to(device);
      at::Tensor w = std::get<0>(post[0].abs().max(0));
      for (size_t i = 1; i < post.size(); ++i) w = at::maximum(w, std::get<0>(post[i].abs().max(0)));
      check(w.dim() == 1 && w.size(0) == C);

      at::Tensor s = (act.to(at::kFloat).pow(alpha) / w.to(at::kFloat).pow(1.0 - alpha)).clamp_min(epsilon).to(dtype);
      std::vector<at::Tensor> new_pre, new_post;
      for (const at::Tensor& P : pre) new_pre.push_back(P.dim() == 2 ? P / s.unsqueeze(1) : P / s);
      for (const at::Tensor& W : post) new_post.push_back(W * s.view({1, C}));
      // Every new value fits its tensor before the first is copied in.
      calib::check_fold(pre, post, s);
      for (size_t i = 0; i < pre.size(); ++i) pre[i].copy_(new_pre[i]);
      for (size_t i = 0; i < post.size(); ++i) post[i].copy_(new_post[i]);
    });
    return py::none();
  }, "Smooth one group: divide the producers and scale the consumers by the smoothing scales.");

  py::object run = method("run", {"self", "ctx"}, [](const Args& args) -> py::object {
    py::object self = args["self"];
    py::object ctx = args["ctx"];
    py::object model = ctx.attr("model");
    py::object stats = ctx.attr("inp_stats");
    check(!stats.is_none());
    py::object hook = self.attr("hook");
    if (hook.attr("default_smoothing_alpha").is_none()) return py::none();

    py::dict params = py::dict(model.attr("named_parameters")());
    // With no statistic at all no batch reached the model: that fails at the first group's lookup.
    // Otherwise a group whose layer saw no calibration token has nothing to smooth by and is skipped.
    bool any_stats = py::len(stats) > 0;
    // Every group is looked up and checked as `smooth` checks it before the first one is
    // smoothed: a group that cannot be smoothed fails while the whole model is as it was.
    struct Group {
      py::list pre, post;
      py::object stat;
    };
    std::vector<Group> groups;
    for (py::handle group : hook.attr("get_smoothing_groups")) {
      py::object pre_names = group.attr("pre_act_param_names");
      py::object post_names = group.attr("post_act_param_names");
      py::object stat_name = group.attr("inp_stat_target_layer_name");
      Group g;
      for (py::handle name : pre_names) g.pre.append(params[name].attr("data"));
      for (py::handle bias : producer_biases(model, pre_names))
        if (!bias.is_none()) g.pre.append(bias.attr("data"));
      for (py::handle name : post_names) g.post.append(params[name].attr("data"));
      if (any_stats && !contains(stats, stat_name)) {
        log_warning("No input statistic was collected for `%s` (no calibration token reached it): the smoothing "
                    "of %s is skipped.",
                    stat_name, pre_names);
        continue;
      }
      g.stat = stats[stat_name];
      std::vector<at::Tensor> pre = tensors_of(g.pre), post = tensors_of(g.post);
      at::Tensor stat = tensor(g.stat);
      check_smoothing_group(pre, post, stat);
      aten([&] { calib::check_fold_into(stat, pre, post); });
      groups.push_back(std::move(g));
    }
    for (const Group& g : groups) {
      // After float32 statistics the scales are folded into float32 copies and rounded once.
      py::list pre_f = widened(model, g.pre), post_f = widened(model, g.post);
      self.attr("smooth")(pre_f, post_f, g.stat,
                          py::arg("default_smoothing_alpha") = hook.attr("default_smoothing_alpha"));
      write_back(g.pre, pre_f);
      write_back(g.post, post_f);
    }
    get("release_memory")();
    return py::none();
  });

  return make_class("SmoothingStage", {get("Stage")},
                    {{"__init__", init}, {"validate", noop_validate()}, {"smooth", smooth}, {"run", run}});
}

py::object make_awq_search_stage() {
  py::object init = method("__init__",
      {"self", "hook", "quant_layer_type", {"quant_group_size", py::none()}, {"device", "cuda"},
       {"tqdm_desc", "Calibrate weights with sampled activation."}},
      [](const Args& args) -> py::object {
    py::object self = args["self"];
    py::object hook = args["hook"];
    py::object cls = args["quant_layer_type"];
    self.attr("hook") = hook;
    self.attr("device") = args["device"];
    self.attr("quant_dtype") = cls.attr("quant_dtype");
    self.attr("quant_scheme") = cls.attr("quant_scheme");
    self.attr("quantize_input") = cls.attr("use_act_quantization");
    self.attr("quant_group_size") = args["quant_group_size"];
    self.attr("tqdm_desc") = args["tqdm_desc"];
    self.attr("n_grid") = py::int_(20);
    return py::none();
  }, "Keep the AWQ hook, the quantized module class's settings and the group size.");

  py::object run = method("run", {"self", "ctx"}, [](const Args& args) -> py::object {
    py::object self = args["self"];
    py::object ctx = args["ctx"];
    py::object model = ctx.attr("model");
    py::object loader = ctx.attr("calib_dataloader");
    py::object stats = ctx.attr("inp_stats");
    check(!loader.is_none() && !stats.is_none());
    py::object hook = self.attr("hook");
    py::object group_size = self.attr("quant_group_size");

    py::dict loss_dict;
    py::list handles;
    py::object total = total_of(loader, py::len(hook.attr("get_scale_search_groups")));
    py::object pbar = tqdm()(py::arg("total") = total, py::arg("desc") = self.attr("tqdm_desc"));

    // With no statistic at all no batch reached the model, and the first lookup fails. Otherwise
    // a group whose statistic is missing (an expert no token was routed to) is skipped.
    bool any_stats = py::len(stats) > 0;
    py::set skipped;
    install_hooks(handles, [&] {
      for (py::handle item : hook.attr("get_scale_search_groups").attr("items")()) {
        py::tuple entry = py::reinterpret_borrow<py::tuple>(item);
        py::object name = entry[0];
        py::object group = entry[1];
        py::object module = model.attr("get_submodule")(name);
        py::object stat_name = group.attr("inp_stat_target_layer_name");
        if (any_stats && !contains(stats, stat_name)) {
          log_warning("No input statistic was collected for `%s` (no calibration token reached it): the AWQ "
                      "scale search of `%s` is skipped.",
                      stat_name, name);
          skipped.add(name);
          continue;
        }
        py::object search_hook = get("make_awq_search_hook")(
            py::arg("module_name") = name, py::arg("inp_stat") = stats[stat_name],
            py::arg("target_weights") = parameters_named(model, group.attr("post_act_param_names")),
            py::arg("loss_dict") = loss_dict, py::arg("pbar") = pbar, py::arg("quant_dtype") = self.attr("quant_dtype"),
            py::arg("quant_group_size") = group_size, py::arg("quantize_input") = self.attr("quantize_input"),
            py::arg("quant_scheme") = self.attr("quant_scheme"), py::arg("n_grid") = self.attr("n_grid"));
        handles.append(module.attr("register_forward_hook")(search_hook, py::arg("with_kwargs") = true));
      }
    });
    calibration_pass([&] { run_loader(model, loader, self.attr("device")); }, [&] { remove_handles(handles); });
    get("release_memory")();

    // Every group is looked up, and every group that is to be rescaled is checked against its
    // scales, before the first one is written: a group that cannot be applied fails while the
    // whole model is still as it was.
    struct Fold {
      py::object losses, inp_stat;
      py::list pre, post, biases;
    };
    std::vector<Fold> folds;
    bool any_losses = py::len(loss_dict) > 0;
    for (py::handle item : hook.attr("get_scale_search_groups").attr("items")()) {
      py::tuple entry = py::reinterpret_borrow<py::tuple>(item);
      py::object name = entry[0];
      py::object group_names = entry[1];
      if (skipped.contains(name)) continue;
      if (any_losses && !loss_dict.contains(name)) {
        log_warning("`%s` ran in no forward call of the AWQ scale search: the group of %s is left unscaled.", name,
                    group_names.attr("pre_act_param_names"));
        continue;
      }
      Fold fold;
      fold.losses = loss_dict[name];
      fold.inp_stat = stats[group_names.attr("inp_stat_target_layer_name")];
      fold.pre = parameters_named(model, group_names.attr("pre_act_param_names"));
      fold.post = parameters_named(model, group_names.attr("post_act_param_names"));
      fold.biases = producer_biases(model, group_names.attr("pre_act_param_names"));
      // A group whose baseline wins is left as it is, so only the others must fit their scales.
      if (!first_minimum(fold.losses).is_none()) {
        std::vector<at::Tensor> producers = tensors_of(fold.pre);
        for (py::handle bias : fold.biases)
          if (!bias.is_none()) producers.push_back(tensor(bias));
        aten([&] { calib::check_fold_into(tensor(fold.inp_stat), producers, tensors_of(fold.post)); });
      }
      folds.push_back(std::move(fold));
    }
    for (const Fold& fold : folds) {
      // After a float32 search the scales are folded into float32 copies and rounded once.
      py::list pre_f = widened(model, fold.pre), post_f = widened(model, fold.post);
      py::list biases_f = widened(model, fold.biases);
      get("apply_awq_scales")(fold.losses, py::arg("inp_stat") = fold.inp_stat, py::arg("pre_act_params") = pre_f,
                              py::arg("post_act_params") = post_f, py::arg("quant_group_size") = group_size,
                              py::arg("pre_act_biases") = biases_f);
      write_back(fold.pre, pre_f);
      write_back(fold.post, post_f);
      write_back(fold.biases, biases_f);
    }
    return py::none();
  });

  return make_class("AwqSearchStage", {get("Stage")}, {{"__init__", init}, {"validate", noop_validate()}, {"run", run}});
}

py::object make_clip_search_stage() {
  py::object init = method("__init__",
      {"self", "hook", "quant_dtype", "quant_group_size", {"device", "cuda"},
       {"tqdm_desc", "Clip weights with sampled activation."}},
      [](const Args& args) -> py::object {
    py::object self = args["self"];
    py::object hook = args["hook"];
    py::object dtype = args["quant_dtype"];
    py::object group_size = args["quant_group_size"];
    self.attr("hook") = hook;
    self.attr("device") = args["device"];
    self.attr("quant_dtype") = dtype;
    self.attr("quant_group_size") = group_size;
    self.attr("tqdm_desc") = args["tqdm_desc"];
    self.attr("n_grid") = py::int_(20);
    self.attr("max_shrink") = py::float_(0.5);
    return py::none();
  }, "Keep the AWQ hook, the quant dtype and the group size for the clip search.");

  py::object run = method("run", {"self", "ctx"}, [](const Args& args) -> py::object {
    py::object self = args["self"];
    py::object ctx = args["ctx"];
    py::object model = ctx.attr("model");
    py::object loader = ctx.attr("calib_dataloader");
    check(!loader.is_none());
    py::object hook = self.attr("hook");
    py::object group_size = self.attr("quant_group_size");

    py::dict loss_dict;
    py::list handles;
    py::object total = total_of(loader, py::len(hook.attr("get_clip_layer_names")));
    py::object pbar = tqdm()(py::arg("total") = total, py::arg("desc") = self.attr("tqdm_desc"));
    install_hooks(handles, [&] {
      for (py::handle name : hook.attr("get_clip_layer_names")) {
        py::object layer = model.attr("get_submodule")(name);
        py::object search_hook = get("make_clip_search_hook")(
            py::arg("module_name") = name, py::arg("loss_dict") = loss_dict, py::arg("pbar") = pbar,
            py::arg("n_grid") = self.attr("n_grid"), py::arg("quant_scheme") = get("QuantScheme").attr("PER_CHANNEL"),
            py::arg("quant_dtype") = self.attr("quant_dtype"), py::arg("quant_group_size") = group_size,
            py::arg("max_shrink") = self.attr("max_shrink"));
        handles.append(layer.attr("register_forward_hook")(search_hook, py::arg("with_kwargs") = true));
      }
    });
    calibration_pass([&] { run_loader(model, loader, self.attr("device")); }, [&] { remove_handles(handles); });
    get("release_memory")();

    // Every layer's choice and weight are looked up, and its grouping checked, before the first
    // layer is clipped: a layer that cannot be clipped fails while every weight is as it was.
    std::vector<std::pair<double, py::object>> clips;
    for (py::handle name : hook.attr("get_clip_layer_names")) {
      double ratio = py::float_(first_minimum(loss_dict[name])).cast<double>();
      py::object weight = model.attr("get_submodule")(name).attr("weight");
      aten([&] { clip_rows(calib::shape_only(tensor(weight)), group_size); });
      clips.emplace_back(ratio, weight);
    }
    for (const auto& clip : clips) {
      py::object weight = clip.second;
      py::object bound = aten([&] {
        at::NoGradGuard no_grad;
        return wrap(clip_rows(tensor(weight), group_size).abs().amax(1, /*keepdim=*/true) * clip.first);
      });
      get("apply_clip")(py::arg("clip_val") = bound, py::arg("target_param") = weight,
                        py::arg("quant_group_size") = group_size);
    }
    return py::none();
  });

  return make_class("ClipSearchStage", {get("Stage")}, {{"__init__", init}, {"validate", noop_validate()}, {"run", run}});
}

}  // namespace qor::pipeline
