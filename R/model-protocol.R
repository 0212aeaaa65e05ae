#' Models for bounded count series
#'
#' Every model that [bibinom_fit()] fits is the same transition law with
#' other thinning probabilities at each step: given \eqn{X_{t-1} = x},
#' \deqn{X_t = J + K, \quad J \sim Bin(x, \alpha_t), \quad K \sim Bin(n - x,
#'   \beta_t),}{X[t] = J + K, J ~ Bin(x, alpha[t]), K ~ Bin(n - x, beta[t]),}
#' with \eqn{J} and \eqn{K} independent: each of the \eqn{x} units in the state
#' stays there with probability \eqn{\alpha_t}{alpha[t]}, each of the others
#' enters it with probability \eqn{\beta_t}{beta[t]}. The step's law is
#' [dbibinom()] with `prob` \eqn{= \beta_t / (1 - \alpha_t + \beta_t)}{=
#' beta[t] / (1 - alpha[t] + beta[t])} and `assoc` \eqn{= (\alpha_t -
#' \beta_t) / (1 - \alpha_t + \beta_t)}{= (alpha[t] - beta[t]) / (1 -
#' alpha[t] + beta[t])}. The models differ in how the thinning probabilities
#' are formed (\eqn{u_{t-1} = x_{t-1} / n}{u[t-1] = x[t-1] / n} is the previous
#' proportion):
#'
#' * `"bar"`, the binomial AR(1) model of McKenzie (1985): constant
#'   \eqn{\alpha = (p + a) / (1 + a)}{alpha = (p + a) / (1 + a)} and
#'   \eqn{\beta = p / (1 + a)}{beta = p / (1 + a)}, coefficients `prob`
#'   (\eqn{p}) and `assoc` (\eqn{a}), with \eqn{0 \le p \le 1}{0 <= p <= 1} and
#'   \eqn{a \ge \max(-p, p - 1)}{a >= max(-p, p - 1)}. The series is
#'   stationary with marginal \eqn{Bin(n, p)} and autocorrelation
#'   \eqn{\rho^h}{rho^h}, \eqn{\rho = a / (1 + a)}{rho = a / (1 + a)}.
#' * `"bar"` with `xreg`: \eqn{logit(p_t) = \gamma_0 + z_t' \gamma}{logit(p[t])
#'   = gamma0 + z[t]' gamma}, where \eqn{z_t}{z[t]} is row \eqn{t} of `xreg`
#'   (the transition into time \eqn{t} uses row \eqn{t}), and a constant
#'   `assoc`; coefficients `(Intercept)`, the column names of `xreg`, and
#'   `assoc`. The space is \eqn{a > -1} with \eqn{a \ge \max(-p_t, p_t - 1)}{a
#'   >= max(-p[t], p[t] - 1)} at every step of the data: a negative
#'   association is bounded by the most extreme \eqn{p_t}{p[t]}. The optimiser
#'   works on \eqn{\log(1 + a)}{log(1 + a)} and never leaves that space.
#' * `"density"`, state-dependent thinning (Weiss and Pollett 2014):
#'   \eqn{logit(\alpha_t) = \alpha_0 + \alpha_1 u_{t-1}}{logit(alpha[t]) =
#'   alpha0 + alpha1 u[t-1]} and \eqn{logit(\beta_t) = \beta_0 + \beta_1
#'   u_{t-1}}{logit(beta[t]) = beta0 + beta1 u[t-1]}, coefficients `alpha0`,
#'   `alpha1`, `beta0`, `beta1`; `alpha1 = beta1 = 0` is the plain model.
#' * `"betabinomial"`, the beta-binomial AR(1) model (Weiss and Kim 2014):
#'   at each step the two thinning probabilities are drawn afresh and
#'   independently from beta laws with means \eqn{\alpha}{alpha} and
#'   \eqn{\beta}{beta} of the plain model and the same intra-class
#'   correlation \eqn{\phi}{phi}, so \eqn{J} and \eqn{K} are beta-binomial;
#'   coefficients `prob`, `assoc` and `dispersion` (\eqn{\phi}{phi} in
#'   \eqn{[0, 1)}). `dispersion = 0` is the plain model exactly, and an
#'   estimate of 0 is legitimate: the plain model fits as well. The marginal
#'   mean is still `size * prob`, with more variance than the binomial.
#' * `"betabinomial"` with `xreg`: \eqn{logit(p_t) = \gamma_0 + z_t'
#'   \gamma}{logit(p[t]) = gamma0 + z[t]' gamma} as for `"bar"` with `xreg`,
#'   with constant `assoc` and `dispersion`; coefficients `(Intercept)`, the
#'   columns of `xreg`, `assoc`, `dispersion`.
#' * `"inarch"`, the binomial INARCH(1) model (Weiss and Pollett 2014;
#'   Ristić, Weiss and Janjić 2016): \eqn{X_t \mid X_{t-1} \sim Bin(n, a + b
#'   u_{t-1})}{X[t] | X[t-1] ~ Bin(n, a + b u[t-1])}, that is \eqn{\alpha_t =
#'   \beta_t = a + b u_{t-1}}{alpha[t] = beta[t] = a + b u[t-1]}, coefficients
#'   `a` and `b` with \eqn{0 < a < 1} and \eqn{0 < a + b < 1} (a negative `b`
#'   is allowed).
#' * `"inarch"` with `xreg`: \eqn{X_t \sim Bin(n, p_t)}{X[t] ~ Bin(n,
#'   p[t])} with \eqn{p_t = (1 - b) \pi_t + b u_{t-1}}{p[t] = (1 - b) pi[t] +
#'   b u[t-1]} and \eqn{logit(\pi_t) = \gamma_0 + z_t' \gamma}{logit(pi[t]) =
#'   gamma0 + z[t]' gamma}; coefficients `(Intercept)`, the columns of
#'   `xreg`, and `b` (\eqn{b < 1}, every \eqn{p_t}{p[t]} in \eqn{(0, 1)}).
#'   Without covariates, \eqn{\pi = a / (1 - b)}{pi = a / (1 - b)}.
#' * `"ingarch"` with `xreg`: \eqn{p_t = (1 - b - c) \pi_t + b u_{t-1} + c
#'   p_{t-1}}{p[t] = (1 - b - c) pi[t] + b u[t-1] + c p[t-1]}, \eqn{logit(\pi_t)}{logit(pi[t])}
#'   linear in the covariates as for `"inarch"`, and \eqn{p} at the first
#'   count of a stretch its \eqn{\pi}{pi}; coefficients `(Intercept)`, the
#'   columns of `xreg`, `b` and `c` (see [bibinom_model_ingarch()] for the
#'   space and the forecasts, which take `newxreg`).
#' * `"bar"` with `order = p` (\eqn{p \ge 2}{p >= 2}), the binomial AR(p)
#'   model of Weiss (2009): \eqn{P(X_t = y \mid past) = \sum_{i=1}^p \phi_i
#'   P_1(y \mid X_{t-i})}{P(X[t] = y | past) = sum_i phi_i P1(y | X[t-i])},
#'   where \eqn{P_1} is the plain model's one-step law with `prob` and `assoc`
#'   and the weights \eqn{\phi_i \ge 0}{phi_i >= 0} sum to 1 (each count
#'   copies the thinning of one of the last \eqn{p}, chosen with these
#'   probabilities). Coefficients `prob`, `assoc`, `phi1`, ...,
#'   `phi<p-1>` (\eqn{\phi_p = 1 - \sum \phi_i}{phi_p = 1 - sum phi_i});
#'   the optimiser works on the plain model's logits and angles whose
#'   squared sines and cosines make the weights, so that a weight of 0 or 1
#'   is a point it can reach (flagged as on the boundary). The likelihood conditions on the first \eqn{p} counts of
#'   each stretch (those transitions are kept in the data, with no
#'   contribution, and `nobs()` leaves them out); a gap is bridged through
#'   the joint law of the last \eqn{p} counts given the observed ones (see
#'   Missing values). Forecasts are exact, through the joint law of the last \eqn{p}
#'   counts, where \eqn{(n + 1)^{p + 1} \le 10^7}{(n + 1)^(p + 1) <= 1e7};
#'   beyond that an error points to [simulate()]. Simulation takes the
#'   counts before the first as equal to it.
#' * `"setbar"`, the self-exciting threshold binomial AR(1) model (Möller et
#'   al. 2016): the plain model in two regimes by the previous count against
#'   a threshold, chosen by profile likelihood; see [bibinom_model_setbar()].
#' * `"ingarch"`, the binomial INGARCH(1, 1) model (Ristić, Weiss and Janjić
#'   2016): \eqn{X_t \sim Bin(n, p_t)}{X[t] ~ Bin(n, p[t])} with \eqn{p_t = a
#'   + b u_{t-1} + c p_{t-1}}{p[t] = a + b u[t-1] + c p[t-1]}; see
#'   [bibinom_model_ingarch()].
#' * `"zibar"`, the zero- and size-inflated binomial AR(1) model: with
#'   probabilities `zero` and `full` the count is 0 or \eqn{n}, else a step of
#'   the plain model; see [bibinom_model_zibar()].
#'
#' Each model is an object of class `"bibinom_model"`, made by its
#' constructor (`bibinom_model_bar()`, `bibinom_model_density()`,
#' `bibinom_model_inarch()`, `bibinom_model_betabinomial()`, ...) and passed
#' to [bibinom_fit()], [rbibinom_model()] or [rolling_forecasts()] as
#' `model` (or named by its string, `"foo"` for `bibinom_model_foo()`, as
#' [stats::family] objects are); a model of one's own is written to the
#' protocol of [bibinom_model_protocol]. Bound to the data, it owns its law: the
#' coefficient names, an unconstrained scale with the Jacobian of the map to
#' the coefficients, the thinning probabilities of each step with their
#' derivatives, moment start values, and the law of one step (its row of
#' transition probabilities, distribution function, draws, mean, variance and
#' likelihood contributions with their gradients); and it declares what it can
#' do: bridge gaps exactly, give h-step laws in closed form, give a stationary
#' or first-count law. The fitting engine, forecasts, simulation and every
#' method of the fit are written once over it.
#'
#' Missing values: every model bridges a gap by default (`gaps = "bridge"`
#' in [bibinom_fit()]), so that fits of one series use the same transitions
#' and their likelihoods compare. The plain model without `xreg` does so in
#' closed form: across \eqn{k} missing steps the transition is the \eqn{(k +
#' 1)}-step law, the same distribution with \eqn{\rho}{rho} replaced by
#' \eqn{\rho^{k+1}}{rho^(k+1)}. The other models whose step depends only on
#' the previous count (with covariates too) push the one-step law through
#' the missing steps, the product of each step's transition matrix with that
#' step's covariates (up to size 300). The INGARCH model carries the law of
#' its success probability given the observed counts through the gap and
#' beyond (see [bibinom_model_ingarch()]), and the BAR(p) model the joint law
#' of its last \eqn{p} counts, until \eqn{p} counts in a row are observed
#' again. Each is exact; where a gap would cost more than a named limit, the
#' fit says so in a warning and restarts the series there, as `gaps =
#' "restart"` does at every gap (the transitions that touch the missing
#' values are left out, and the next observed count starts a new stretch).
#'
#' @name bibinom_models
#' @references
#' McKenzie, E. (1985). Some simple models for discrete variate time series.
#' *Water Resources Bulletin* 21(4), 645--650.
#'
#' Weiss, C. H. and Pollett, P. K. (2014). Binomial autoregressive processes
#' with density-dependent thinning. *Journal of Time Series Analysis* 35(2),
#' 115--132.
#'
#' Ristić, M. M., Weiss, C. H. and Janjić, A. D. (2016). A binomial integer-valued
#' ARCH model. *The International Journal of Biostatistics* 12(2).
#'
#' Weiss, C. H. (2009). A new class of autoregressive models for time series
#' of binomial counts. *Communications in Statistics -- Theory and Methods*
#' 38(4), 447--460.

#' @param order For `bibinom_model_bar()`: the order \eqn{p} of the BAR(p)
#'   model, a whole number; 1 (the default) is the plain model exactly.
#' @param ... Not used.
#' @return An object of class `"bibinom_model"`.
#' @seealso [bibinom_fit()], [rbibinom_model()]
#' @examples
#' set.seed(1)
#' x <- rbibinom_series(200, 10, 0.3, 0.5)
#' # a model by its constructor or by its name
#' fit <- bibinom_fit(x, 10, model = bibinom_model_inarch())
#' coef(fit)
#' identical(coef(fit), coef(bibinom_fit(x, 10, model = "inarch")))
#' bibinom_model_density()
NULL

#' The model protocol: what a model is made of
#'
#' A model is an object of class `"bibinom_model"` made by
#' `new_bibinom_model()`. Before it meets the data it has a name, a label,
#' the law of its steps, what it can do, and `build(data)`, which returns the
#' parts that depend on the data. [bibinom_fit()] binds it to the data: it
#' calls `build()`, checks the required parts and gives every optional part
#' its default (in one place, `complete_model()`), so a model states only
#' what differs from the defaults. The fit keeps the bound model as
#' `fit$model`, with the model it was bound from as `fit$model$blueprint`
#' (as [stats::glm()] keeps its family): `bibinom_fit(x, size, model =
#' fit$model)` refits it (with covariates given again as `xreg`), and [rbibinom_model()], [simulate()],
#' [rolling_forecasts()] and the charts take it as they take a built-in one.
#' A model named by a string, `model = "foo"`, is the one its constructor
#' `bibinom_model_foo()` makes with the settings given (such as `order` or
#' `threshold`): the package's own constructor, else one visible from where
#' the package is called (a user's own).
#'
#' @section The model before the data (arguments of `new_bibinom_model()`):
#' * `name`, `label`: its name (in messages) and a label (in printouts).
#' * `build(data)`: the parts below from the data: a list with the
#'   transitions `from`, `to`, `size`, `lag` (1, or the steps a bridged gap
#'   spans), `xreg` (the covariate row of each transition's second count,
#'   or `NULL`), `first`, `first_size`, `first_xreg` (the first count of
#'   each stretch), `series`, `series_size`, `series_xreg` (the data as
#'   given) and `where` (the series and time of each transition). A model
#'   used for simulation is built on data with no transitions.
#' * `law`: the law of a step given its thinning probabilities; by default
#'   the binomial thinning law of [bibinom_models].
#' * `gaps`: how the likelihood spans missing counts: `"pushed"` (the
#'   default: the engine pushes the one-step law through the missing
#'   steps), `"closed"` (`thinning()` gives the law of `lag` steps itself),
#'   `"filtered"` (the model's own filter carries its hidden state, such as
#'   a success probability, across gaps: bound parts `filtered`, the indices
#'   of the transitions whose law depends on a gap, `filter(theta, windows)`,
#'   their log P, gradients and laws, and `unbridgeable`, the gaps it cannot
#'   carry, `list(at, reason)`) or `"restart"` (a gap starts a new stretch).
#' * `homogeneous`: `TRUE` (the default) where a step's law depends on the
#'   previous count alone, so the model is a Markov chain on `0..size`
#'   with one transition matrix (charts need one).
#' * `with_xreg`: a function giving the model that takes covariates in its
#'   place, or `NULL` (the default) where covariates are not allowed.
#' * `settings`: the constructor's arguments; with `build` they tell two
#'   models apart (see `nests` below).
#' * `profile`: for a discrete parameter left free, `list(name,
#'   candidates(data), fix(value))`; the fit maximises over the candidates.
#'   A fit's model has the chosen value fixed.
#'
#' @section Required parts (returned by `build()`):
#' The optimiser works on an unconstrained scale `theta`; the coefficients
#' are the model's own, named by `coef_names`. Where a model takes
#' covariates, their coefficients come first: `(Intercept)`, then the
#' columns of `xreg`, then the model's own.
#' * `coef_names`: the names of the coefficients.
#' * `start()`: the starting point, on the scale of `theta`.
#' * `theta_of(coef, what = "start")`: `theta` of coefficients (in the
#'   order of `coef_names`); an error naming `what` outside the space.
#' * `coef(theta)`: the named coefficients of `theta`.
#' * `jacobian(theta)`: the derivatives of the coefficients (rows) in
#'   `theta` (columns).
#' * `thinning(theta, covariates, lag)`: the steps, a list of `alpha` and
#'   `beta`, one value per step, with their derivatives `d_alpha` and
#'   `d_beta` in `theta` (one row per step), and any field the law reads.
#'
#' @section Optional parts and their defaults:
#' * `key`: the model's short label in tables (the rows of [anova()]);
#'   default `name`.
#' * `covariates(from, size, xreg = NULL)`: the matrix a step's thinning
#'   depends on, one row per step; default the previous proportion,
#'   `cbind(u = from / size)`. Steps with equal rows share their
#'   evaluation.
#' * `feasible(theta, covariates)`: whether every step is inside the space;
#'   default `TRUE`.
#' * `edges`: the edges of the space, one list (every element optional):
#'   `logit` (default `FALSE`): the coordinates of `theta` are logits, so
#'   one beyond `limit("edge_logit")` is at its edge, and the fit moves one
#'   that is at least as good there onto it; `at(theta)`: which coordinates
#'   of `theta` are at an edge (they leave the observed information; by
#'   default those beyond the limit where `logit`, else none); `coef(theta)`:
#'   which coefficients are on the boundary (the fit's `boundary`: no Wald
#'   standard error; by default those with a derivative in a coordinate at
#'   an edge); `first` (default none): coordinates whose low edge is a smaller
#'   model, where the fit maximises first; `null` (default none): for each
#'   coefficient whose value at its edge is a smaller model, `list(model,
#'   note)`, that model (unbound) and a note for [summary()], so [anova()]
#'   halves the p-value against it; with `coordinate`, the index of `theta`
#'   whose low edge it is, the fit tries that edge exactly.
#' * `tested`: the coefficients whose Wald test of 0 means something in
#'   [summary()]; default none.
#' * `coef_range(name)`: the range of a coefficient, for profile intervals;
#'   default `c(-Inf, Inf)`.
#' * `profile_range(name, value)`: for a model of two coefficients, the
#'   range of the other one with `name` at `value`; default its
#'   `coef_range()` within \eqn{\pm 10^6}{+-1e6}.
#' * `starts()`: further starting points (rows, on the scale of `theta`)
#'   for a likelihood with several modes: with any, the fit runs from
#'   several starts; default none.
#' * `start_spread`: the half-widths of the box of space-filling starts
#'   around the start; default 3.
#' * `search`: a named list of the multistart settings (see
#'   [bibinom_control()]: `multistart_brief`, `multistart_brief_iterations`,
#'   `multistart_margin`, `multistart_refined`) the model's likelihood needs, used where the
#'   settings in force leave them at their defaults; default none.
#' * `steepen(theta)`: for a likelihood that can rise without end as a
#'   line of logits steepens, a list of functions of a factor giving `theta`
#'   with one line made that many times steeper; default none.
#' * `separated(theta)`: whether the covariates separate the counts (a
#'   warning); default `FALSE`.
#' * `linear_thinning`: `TRUE` where both thinning probabilities are linear
#'   in the coefficients (the fit takes Newton steps with the exact
#'   Hessian); default `FALSE`.
#' * `first_law(coef, size)`: the law of the first count of a series, its
#'   probabilities of `0..size`, or `NULL`: default `NULL`, no law of its
#'   own. Where it has one, [simulate()] and [rbibinom_model()] draw the
#'   first count from it, and for a homogeneous model the charts take it as
#'   the stationary law (else they solve for it).
#' * `first_draw(coef, size)`: one draw from `first_law()`; default by
#'   inversion of it.
#' * `stationary_summary(coef, se, size)`: `list(rho, marginal_mean)` for
#'   [summary()] of a model stationary with a binomial marginal; default
#'   `NULL`.
#' * `nests(small)`: how this model nests the bound model `small`: `NULL`
#'   where it does not, `list()` or `list(edge = names)` where it does (with
#'   `at`, the edge said in words, where it is not all of them at 0, and
#'   `refit = TRUE` where the smaller model is to be refitted over this
#'   model's transitions, as for a model that conditions on more first
#'   counts), or a message where no likelihood-ratio test applies; default
#'   `NULL`.
#'   Nesting is declared between model objects: `small` is recognised by
#'   its constructor's model, as in `same_model(small,
#'   bibinom_model_bar())`. Every model nests itself (with fewer
#'   covariates too), the model its covariate version came from, and the
#'   models of `edges$null`.
#'
#' Some models have capabilities others lack (default `NULL`, absent):
#' `first_prob(theta, covariates)`, `list(prob, d_prob)`, the first count's
#' binomial probability and its derivatives, for `conditional = FALSE`;
#' `horizon_steps(coef, h)`, the steps of the `h`-step laws in closed form
#' (else forecasts push the one-step law); `pushed_laws(theta, last, size,
#' steps, series, future)`, the laws ahead as a matrix, for a model whose
#' steps depend on more than the previous count, with `simulate_ahead(theta,
#' last, size, steps, series, future, nsim)`, an `nsim` by `steps` matrix of
#' paths from the end of the series; `coef_steps(coef, xreg)`,
#' the table simulations draw from (else the steps of every count or time).
#'
#' @param name The model's name.
#' @param label A label for printouts.
#' @param build A function of the data returning the model's parts.
#' @param law The law of a step.
#' @param gaps `"pushed"`, `"closed"` or `"restart"`.
#' @param homogeneous Whether a step's law depends on the previous count
#'   alone.
#' @param with_xreg `NULL`, or a function giving the model with covariates.
#' @param settings The constructor's arguments.
#' @param profile `NULL`, or a discrete parameter left free.
#' @return An object of class `"bibinom_model"`.
#' @seealso [bibinom_models], and `vignette("writing-a-model")` for a
#'   worked model.
#' @examples
#' # the plain model with a fixed prob of 0.3 and assoc on log(1 + assoc)
#' fixed_prob <- function(data) {
#'   p <- 0.3
#'   list(
#'     coef_names = "assoc",
#'     start = function() 0,
#'     theta_of = function(coef, what = "start") log1p(coef[[1L]]),
#'     coef = function(theta) c(assoc = expm1(theta[[1L]])),
#'     jacobian = function(theta) matrix(exp(theta[[1L]])),
#'     covariates = function(from, size, xreg = NULL) matrix(0, length(from), 0L),
#'     feasible = function(theta, covariates) expm1(theta[[1L]]) >= max(-p, p - 1),
#'     thinning = function(theta, covariates, lag) {
#'       s <- exp(theta[[1L]])
#'       n <- length(lag)
#'       list(alpha = rep(1 - (1 - p) / s, n), beta = rep(p / s, n),
#'            d_alpha = matrix((1 - p) / s, n), d_beta = matrix(-p / s, n))
#'     })
#' }
#' model <- new_bibinom_model("fixedprob", "Binomial AR(1) with prob 0.3", fixed_prob)
#' set.seed(1)
#' fit <- bibinom_fit(rbibinom_series(200, 10, 0.3, 0.5), 10, model = model)
#' coef(fit)
#' @name bibinom_model_protocol
NULL

#' @rdname bibinom_model_protocol
#' @export
new_bibinom_model <- function(name, label, build, law = binomial_step_law(), gaps = "pushed",
                              homogeneous = TRUE, with_xreg = NULL, settings = list(), profile = NULL) {
  stopifnot(is.character(name), length(name) == 1L, is.function(build),
            gaps %in% c("closed", "pushed", "filtered", "restart"))
  structure(list(name = name, label = label, build = build, law = law, gaps = gaps,
                 homogeneous = homogeneous, with_xreg = with_xreg, settings = settings, profile = profile),
            class = "bibinom_model")
}

#' @method print bibinom_model
#' @export
print.bibinom_model <- function(x, ...) {
  cat(sprintf("%s (model \"%s\")%s\n", x$label, x$name, if (is.null(x$build)) "" else ", not yet fitted"))
  if (!is.null(x$coef_names)) cat("coefficients:", paste(x$coef_names, collapse = ", "), "\n")
  invisible(x)
}

# The parts every model bound to data must have (the law comes with the
# model itself).
required_model_parts <- c("coef_names", "start", "theta_of", "coef", "jacobian", "thinning")

# Parts of an earlier protocol, and where they went.
retired_model_parts <- c(boundary = "edges$coef", theta_edge = "edges$at", edge_first = "edges$first",
                         edge_null = "edges$null", logit_scale = "edges$logit", stationary_start = "first_law")

# The default of every optional part of a bound model (see
# ?bibinom_model_protocol); `model` has its required parts.
model_part_defaults <- function(model) {
  p <- length(model$coef_names)
  coef_range <- model$coef_range %||% function(name) c(-Inf, Inf)
  first_law <- model$first_law %||% function(coef, size) NULL
  list(
    key = model$name,
    covariates = function(from, size, xreg = NULL) previous_proportion(from, size),
    feasible = function(theta, covariates) TRUE,
    tested = character(0),
    coef_range = coef_range,
    profile_range = function(name, value) {
      range <- coef_range(setdiff(model$coef_names, name)[1L])
      c(max(range[1L], -1e6), min(range[2L], 1e6))
    },
    starts = function() matrix(numeric(0), 0L, p),
    start_spread = 3,
    search = list(),
    separated = function(theta) FALSE,
    linear_thinning = FALSE,
    first_law = first_law,
    first_draw = function(coef, size) {
      law <- first_law(coef, size)
      if (is.null(law)) NULL else sample.int(length(law), 1L, prob = law) - 1L
    },
    stationary_summary = function(coef, se, size) NULL,
    nests = function(small) NULL)
}

# The edges of the space with every element given (see
# ?bibinom_model_protocol): the one place their defaults are derived.
complete_edges <- function(model) {
  edges <- model$edges %||% list()
  unknown <- setdiff(names(edges), c("logit", "at", "coef", "first", "null"))
  if (length(unknown))
    stop(sprintf("model \"%s\" has edges %s: they are 'logit', 'at', 'coef', 'first' and 'null'", model$name,
                 paste0("'", unknown, "'", collapse = ", ")), call. = FALSE)
  logit <- isTRUE(edges$logit)
  at <- edges$at %||% if (logit) function(theta) abs(theta) > limit("edge_logit")
                      else function(theta) rep(FALSE, length(theta))
  jacobian <- model$jacobian
  names <- model$coef_names
  # a coefficient is on the boundary where it depends on a coordinate at
  # an edge (where the derivative may have vanished: it is taken with those
  # coordinates at 0)
  on_boundary <- function(theta) {
    edge <- at(theta)
    if (!any(edge)) return(stats::setNames(logical(length(names)), names))
    depends <- jacobian(replace(theta, edge, 0))[, edge, drop = FALSE] != 0
    stats::setNames(rowSums(depends, na.rm = TRUE) > 0, names)
  }
  list(logit = logit, at = at, coef = edges$coef %||% on_boundary, first = as.integer(edges$first),
       null = edges$null %||% list())
}

# A bound model with every optional part given its default, checked.
complete_model <- function(model) {
  retired <- intersect(names(model), names(retired_model_parts))
  if (length(retired))
    stop(sprintf("model \"%s\" has %s: now %s (see ?bibinom_model_protocol)", model$name,
                 paste0("'", retired, "'", collapse = ", "),
                 paste0("'", retired_model_parts[retired], "'", collapse = ", ")), call. = FALSE)
  missing <- setdiff(required_model_parts, names(model))
  if (length(missing))
    stop(sprintf("model \"%s\" lacks %s", model$name, paste0("'", missing, "'", collapse = ", ")), call. = FALSE)
  defaults <- model_part_defaults(model)
  for (part in names(defaults)) if (is.null(model[[part]])) model[part] <- list(defaults[[part]])
  model$edges <- complete_edges(model)
  structure(model, class = "bibinom_model")
}

# ---------------------------------------------------------------------------
# Models by name: their constructors

# The namespace of the package, whose exported constructors are its models.
package_namespace <- function() topenv(environment(package_namespace))

# Where the package was called from: up the callers to the first outside
# the package (and base R's own functions, such as lapply()). A user's own
# model constructors are looked up there, as glm() looks up a family by
# name.
calling_environment <- function() {
  inside <- list(package_namespace(), .BaseNamespaceEnv)
  for (k in seq_len(sys.nframe())) {
    env <- parent.frame(k)
    top <- topenv(env)
    if (!any(vapply(inside, identical, TRUE, top))) return(env)
  }
  globalenv()
}

# Whether `name` is one of the package's own models.
package_model <- function(name) paste0("bibinom_model_", name) %in% getNamespaceExports(package_namespace())

# The constructor `bibinom_model_<name>`: the package's own, else one
# visible from `env`; NULL where there is none.
model_constructor <- function(name, env = calling_environment()) {
  constructor <- paste0("bibinom_model_", name)
  if (package_model(name)) return(get(constructor, envir = package_namespace()))
  get0(constructor, envir = env, mode = "function")
}

# The names of the models known from `env`: the package's, then the
# user's (in `env` and its enclosures, and on the search path).
known_models <- function(env = calling_environment()) {
  pattern <- "^bibinom_model_"
  own <- sort(grep(pattern, getNamespaceExports(package_namespace()), value = TRUE))
  theirs <- utils::apropos(pattern, mode = "function")
  for (e in enclosures(env)) theirs <- c(theirs, ls(e, pattern = pattern))
  theirs <- unique(theirs)
  theirs <- sort(Filter(function(f) is.function(get0(f, envir = env)), setdiff(theirs, own)))
  sub("^bibinom_model_", "", c(own, theirs))
}

# `env` and its enclosing environments up to the global one or a
# namespace.
enclosures <- function(env) {
  out <- list()
  while (!identical(env, globalenv()) && !identical(env, emptyenv()) && !isNamespace(env)) {
    out <- c(out, env)
    env <- parent.env(env)
  }
  out
}

# The unbound model for `model`: a name with `settings` (its constructor's
# arguments), or a model object, bound or not; before any covariates.
model_blueprint <- function(model, settings = list(), env = calling_environment()) {
  if (inherits(model, "bibinom_model")) {
    if (length(settings))
      stop(sprintf("%s go to the model's constructor, not with a model object",
                   paste0("'", names(settings), "'", collapse = ", ")), call. = FALSE)
    # a bound model keeps the model it was bound from, less the law they share
    if (is.null(model$build)) {
      if (is.null(model$blueprint)) stop("the model object has lost the model it was bound from", call. = FALSE)
      model <- c(model$blueprint, list(law = model$law))
    }
    return(model$origin %||% structure(model, class = "bibinom_model"))
  }
  quoted <- function(names) paste0('"', names, '"', collapse = ", ")
  if (!is.character(model) || length(model) != 1L || is.na(model))
    stop("'model' must be one of ", quoted(known_models(env)), " or a model object", call. = FALSE)
  constructor <- model_constructor(model, env)
  if (is.null(constructor))
    stop(sprintf("unknown model \"%s\": use one of %s (or a model object, or a constructor bibinom_model_%s())",
                 model, quoted(known_models(env)), model), call. = FALSE)
  known <- setdiff(names(formals(constructor)), "...")
  unknown <- setdiff(names(settings), known)
  if (length(settings) && (is.null(names(settings)) || any(!nzchar(names(settings))) || length(unknown)))
    stop(sprintf("model \"%s\" takes %s: not %s", model,
                 if (length(known)) paste0("'", known, "'", collapse = ", ") else "no settings",
                 paste0("'", setdiff(names(settings) %||% "an unnamed argument", known), "'", collapse = ", ")),
         call. = FALSE)
  do.call(constructor, settings)
}

# The model for `model` (a name or a model object) and covariates or not.
# `settings` are the model's own arguments (such as a threshold), given to
# its constructor; a model object already has them. The model with
# covariates keeps the one it came from as `origin`.
resolve_model <- function(model, xreg = NULL, settings = list(), env = calling_environment()) {
  blueprint <- model_blueprint(model, settings, env)
  if (is.null(xreg)) return(blueprint)
  if (is.null(blueprint$with_xreg)) {
    takers <- Filter(function(name) {
      made <- tryCatch(model_constructor(name, env)(), error = function(e) NULL)
      !is.null(made$with_xreg)
    }, known_models(env))
    quoted <- paste0('"', takers, '"')
    # (a model of the same name with other settings, such as BAR(p), is
    # told apart by them: the plain one takes covariates)
    given <- Filter(function(v) length(v) == 1L && is.atomic(v), blueprint$settings)
    which <- if (length(given)) sprintf(" with %s", paste(names(given), vapply(given, format, ""), sep = " = ",
                                                           collapse = ", ")) else ""
    stop(sprintf("model \"%s\"%s takes no 'xreg'; covariates go with models %s and %s%s", blueprint$name, which,
                 paste(utils::head(quoted, -1L), collapse = ", "), utils::tail(quoted, 1L),
                 if (length(given)) " at their default settings" else ""), call. = FALSE)
  }
  covariate <- blueprint$with_xreg()
  covariate$origin <- blueprint
  covariate
}

# The model bound to the transitions in `data`, with every part given.
make_model <- function(model, data, settings = list()) bind_model(resolve_model(model, data$xreg, settings), data)

bind_model <- function(blueprint, data) {
  if (!is.null(blueprint$profile))
    stop(sprintf("model \"%s\" needs '%s' here: give it a value", blueprint$name, blueprint$profile$name), call. = FALSE)
  parts <- blueprint$build(data)
  model <- c(blueprint[c("name", "label", "law", "gaps", "homogeneous", "settings")], parts)
  # (the law once: a model object's code is what the workers of a rolling
  # evaluation scan)
  model$blueprint <- blueprint[setdiff(names(blueprint), "law")]
  model <- complete_model(model)
  # its steps carry what its law reads (seen at its start)
  if (length(data$from))
    check_model_steps(model, model$thinning(model$start(), model$covariates(data$from, data$size, data$xreg), data$lag))
  model
}

# Whether the bound model `model` is the model the unbound `blueprint`
# describes: the same parts from the data and the same settings.
same_model <- function(model, blueprint) {
  given <- model$blueprint
  !is.null(given) && identical(given$build, blueprint$build, ignore.environment = TRUE) &&
    identical(given$settings, blueprint$settings)
}

check_model_steps <- function(model, steps) {
  tryCatch(model$law$check(steps), error = function(e)
    stop(sprintf("model \"%s\": %s", model$name, conditionMessage(e)), call. = FALSE))
  steps
}

# How `large` nests `small` (both bound models): NULL where it does not;
# a list (with `edge`, the coefficient whose null value is the edge of its
# space, if any) where the smaller model is the larger at some of its
# coefficients; a message where it is, but no likelihood-ratio test applies.
# Every model nests itself, and the models at the edges of its space.
nesting <- function(large, small) {
  # a model nests itself with the same or fewer covariates, and a covariate
  # version the model it came from (every covariate coefficient at 0)
  if (same_model(small, large$blueprint) && all(small$coef_names %in% large$coef_names)) return(list())
  if (!is.null(large$blueprint$origin) && same_model(small, large$blueprint$origin)) return(list())
  declared <- large$nests(small)
  if (!is.null(declared)) return(declared)
  for (name in names(large$edges$null))
    if (same_model(small, large$edges$null[[name]]$model)) return(list(edge = name))
  NULL
}

# ---------------------------------------------------------------------------
# What the models share

# The mean proportion and pooled lag-one autocorrelation of the data.
moment_estimates <- function(data) {
  p <- (sum(data$to) + sum(data$first) + 0.5) / (sum(data$size) + sum(data$first_size) + 1)
  u <- data$from - data$size * p
  v <- data$to - data$size * p
  rho <- sum(u * v) / sqrt(sum(u^2) * sum(v^2))
  if (!is.finite(rho)) rho <- 0
  # counts that never change: start towards the edge where the supremum is,
  # not on the saddle at rho = 0
  if (!is.null(degenerate_data(data))) rho <- 0.95
  list(p = p, rho = rho)
}

# The plain model's two thinning probabilities from the moments, moved
# inside (0, 1).
moment_thinning <- function(data) {
  m <- moment_estimates(data)
  c(alpha = clamp(m$p + m$rho * (1 - m$p), 0.01, 0.99), beta = clamp(m$p * (1 - m$rho), 0.01, 0.99))
}

# The previous proportion x_{t-1} / size of each step (0 for no trials).
previous_proportion <- function(from, size) {
  # (whole sizes of at least one trial divide as they are: no ifelse() and
  # pmax() over every step)
  if (length(size) && length(size) == length(from) && is.null(attributes(size)) && is.null(attributes(from)) &&
      isTRUE(all(size >= 1)))
    return(cbind(u = from / size))
  cbind(u = ifelse(size > 0, from / pmax(size, 1), 0))
}

# A description of data that no interior estimate fits (every count the
# same), or NULL.
degenerate_data <- function(data) {
  # a change of proportion among the first steps settles it without
  # touching the rest (it is asked several times a fit; the answer does not
  # depend on how many are looked at first)
  head <- seq_len(min(length(data$from), 64L))
  first <- data$from[head] / pmax(data$size[head], 1)
  if (length(head) && (any(first != first[1L]) || any(data$to[head] / pmax(data$size[head], 1) != first[1L])))
    return(NULL)
  counts <- c(data$from, data$to)
  if (length(unique(counts / pmax(c(data$size, data$size), 1))) == 1L)
    return("every count is the same: the likelihood has its supremum at the edge of the parameter space")
  NULL
}

# The steps of every transition of the data at the estimate.
fit_steps <- function(object) {
  d <- object$data
  m <- object$model
  check_model_steps(m, m$thinning(object$optim$par, m$covariates(d$from, d$size, d$xreg), d$lag))
}
