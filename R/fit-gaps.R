# Transitions across gaps whose law the engine pushes through the missing
# steps.

# The windows of the laws of transitions `at` of a fit, pushed from their
# previous observed count through each missing step, as forecasts are.
gap_transition_windows <- function(object, at) {
  lapply(gap_transitions(object$data, at), function(g)
    pushed_laws(object$model, object$optim$par, g$x, g$n, g$lag, g$xreg)[[g$lag]])
}
