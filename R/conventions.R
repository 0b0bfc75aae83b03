#' Model frame, design, formula and updates of a network-penalised fit
#'
#' The usual accessors of R's model objects for \code{"lomvara"} fits and
#' cross-validated fits (which use their fit to all data).
#'
#' @param formula,x,object a \code{"lomvara"} fit or a \code{"cv_lomvara"}
#'   object.
#' @param formula. for \code{update}: changes to the formula, as in
#'   \code{\link[stats]{update.formula}} (formula fits only).
#' @param evaluate for \code{update}: evaluate the new call, or return it.
#' @param ... for \code{update}: arguments of the fit to change (or add);
#'   \code{NULL} removes one. Otherwise not used: an argument given there is an
#'   error.
#'
#' @details \code{model.frame} evaluates the model frame of a formula fit
#'   again from its call (the formula, \code{data}, \code{subset},
#'   \code{weights} and \code{na.action}), in the environment of its formula,
#'   as \code{model.frame.lm} does for a fit without a stored frame; its rows
#'   are the observations of the fit. \code{model.matrix} gives the covariates
#'   as the fit used them, one row per observation: for a formula fit the
#'   columns of its design without the intercept column (the node intercepts
#'   take its place), with the attribute \code{"contrasts"} when it has
#'   factors; for a fit by the x / y interface the covariate matrix given. \code{formula} and
#'   \code{terms} exist for formula fits only.
#'
#'   \code{update} changes the call and evaluates it again in the caller's
#'   frame, as \code{\link[stats]{update.default}} does; for a
#'   \code{"cv_lomvara"} object it runs the cross-validation again.
#'
#' @return \code{model.frame}: a data frame; \code{model.matrix}: a matrix with
#'   one row per observation; \code{formula}, \code{terms}: those of the fit;
#'   \code{update}: the new fit (or its call when \code{evaluate = FALSE}).
#' @name lomvara-conventions
#' @importFrom stats model.frame model.matrix formula terms update
#' @examples
#' fit <- lomvara(y ~ x1 + x2, data = karate_sim, network = karate,
#'                node = "node", lambda = c(4, 1))
#' formula(fit)
#' head(model.matrix(fit))
#' fit1 <- update(fit, . ~ . - x2, lambda = 2)
#' coef(fit1)[c("x1")]
NULL

#' @rdname lomvara-conventions
#' @export
model.frame.lomvara <- function(formula, ...) {
  check_no_dots(..., fn = "model.frame")
  fit <- formula
  if (is.null(fit$terms)) {
    stop_arg("formula", "is a fit by the x / y interface, which has no model frame; ",
             "model.matrix() gives its covariates.")
  }
  # the formula is the call's first argument, named or not: it is taken
  # from the terms, the other arguments of the frame from the call
  call <- fit$call
  args <- as.list(call)[-1L]
  args <- args[names(args) %in% c("data", "subset", "weights", "na.action")]
  mf <- as.call(c(list(quote(stats::model.frame), formula = stats::formula(fit$terms)), args,
                  list(drop.unused.levels = TRUE)))
  env <- environment(fit$terms)
  if (is.null(env)) env <- parent.frame()
  out <- tryCatch(eval(mf, env), error = function(e) {
    stop_arg("formula", "has a call whose model frame cannot be evaluated again here (",
             conditionMessage(e), "); the fit's covariates are in model.matrix().")
  })
  if (nrow(out) != fit$nobs) {
    stop_arg("formula", "has a model frame of ", nrow(out), " rows evaluated again from its call, ",
             "but the fit has ", fit$nobs, " observations: the data have changed since the fit.")
  }
  out
}

#' @rdname lomvara-conventions
#' @export
model.matrix.lomvara <- function(object, ...) {
  check_no_dots(..., fn = "model.matrix")
  X <- object$x
  if (!is.null(object$contrasts)) attr(X, "contrasts") <- object$contrasts
  X
}

#' @rdname lomvara-conventions
#' @export
formula.lomvara <- function(x, ...) {
  check_no_dots(..., fn = "formula")
  stats::formula(fit_terms(x, "x"))
}

#' @rdname lomvara-conventions
#' @export
terms.lomvara <- function(x, ...) {
  check_no_dots(..., fn = "terms")
  fit_terms(x, "x")
}

fit_terms <- function(fit, name) {
  if (is.null(fit$terms)) stop_arg(name, "is a fit by the x / y interface, which has no formula.")
  fit$terms
}

#' @rdname lomvara-conventions
#' @export
update.lomvara <- function(object, formula., ..., evaluate = TRUE) {
  call <- update_call(object, object, formula., match.call(expand.dots = FALSE)$...)
  if (evaluate) eval(call, parent.frame()) else call
}

#' @rdname lomvara-conventions
#' @export
model.frame.cv_lomvara <- function(formula, ...) {
  check_no_dots(..., fn = "model.frame")
  stats::model.frame(formula$lomvara.fit)
}

#' @rdname lomvara-conventions
#' @export
model.matrix.cv_lomvara <- function(object, ...) {
  check_no_dots(..., fn = "model.matrix")
  stats::model.matrix(object$lomvara.fit)
}

#' @rdname lomvara-conventions
#' @export
formula.cv_lomvara <- function(x, ...) {
  check_no_dots(..., fn = "formula")
  stats::formula(fit_terms(x$lomvara.fit, "x"))
}

#' @rdname lomvara-conventions
#' @export
terms.cv_lomvara <- function(x, ...) {
  check_no_dots(..., fn = "terms")
  fit_terms(x$lomvara.fit, "x")
}

#' @rdname lomvara-conventions
#' @export
update.cv_lomvara <- function(object, formula., ..., evaluate = TRUE) {
  call <- update_call(object, object$lomvara.fit, formula., match.call(expand.dots = FALSE)$...)
  if (evaluate) eval(call, parent.frame()) else call
}

# The call of `object` with its formula updated (that of `fit`) and the
# arguments in `extras` replaced or added, as update.default builds it. The
# formula (or covariate matrix) is the call's first argument, named
# `formula` or `x` or not named at all, so it is replaced in place.
update_call <- function(object, fit, formula., extras) {
  call <- object$call
  if (is.null(call)) stop_arg("object", "has no call to update.")
  if (!missing(formula.)) {
    if (is.null(fit$terms)) {
      stop_arg("formula.", "cannot change a fit by the x / y interface, which has no formula.")
    }
    call[[2L]] <- stats::update.formula(stats::formula(fit$terms), formula.)
  }
  if (length(extras)) {
    existing <- !is.na(match(names(extras), names(call)))
    for (a in names(extras)[existing]) call[[a]] <- extras[[a]]
    if (any(!existing)) call <- as.call(c(as.list(call), extras[!existing]))
  }
  call
}
