#' Cross-validation of the penalty weight
#'
#' Fits the lambda path to all data, then again with each fold held out, and
#' measures how well the held-out observations are predicted. By default the
#' folds hold out whole nodes (all observations of a node fall in one fold):
#' a held-out node's intercept is then predicted from the network (it becomes
#' a node without data in the training fit, see \code{\link{predict.lomvara}}),
#' which measures prediction for nodes without data. With \code{fold_by =
#' "observation"} single observations are held out, which measures
#' prediction within observed nodes. A held-out response is used only to
#' measure the loss.
#'
#' @param x,... the arguments of \code{\link{lomvara}} (a formula or
#'   covariates, then data or y, network, node, family, lambda, ties for
#'   Cox, ...).
#' @param nfolds number of folds (at least 2), used when \code{foldid} is
#'   not given.
#' @param foldid optional fold number (1, 2, ...) of every observation, for
#'   reproducible folds; by default a random assignment (of nodes, or of
#'   observations with \code{fold_by = "observation"}). With \code{fold_by =
#'   "node"} all observations of a node must share a fold.
#' @param fold_by \code{"node"} (default) or \code{"observation"}: what a
#'   fold holds out.
#' @param keep accepted for compatibility with \code{cv.glmnet}: the
#'   held-out linear predictors (\code{fit.preval}) and \code{foldid} are
#'   always kept.
#' @param type.measure loss: \code{"mse"} (mean squared error, the gaussian
#'   default) and \code{"mae"} (mean absolute error); \code{"deviance"}
#'   (binomial and poisson deviance, their default; for Cox the
#'   cross-validated partial likelihood of Verweij and van Houwelingen, the
#'   Cox default), \code{"class"} (misclassification rate) or \code{"auc"}
#'   (area under the ROC curve) for binomial, and \code{"C"} (Harrell's
#'   concordance, by \code{survival::concordance}) for Cox. \code{"default"}
#'   picks the family's default. Losses are weighted by the case weights.
#' @param progress show a text progress bar over the folds; by default only
#'   in interactive sessions.
#' @param cores number of processes fitting folds at the same time (a
#'   positive whole number; more than the number of folds is fine). The
#'   lambda path is set up first; the fit to all data then runs as one more
#'   job beside the folds' fits. With
#'   \code{cores > 1} the folds are fitted by the \pkg{parallel} package:
#'   forked workers on unix-alikes (\code{parallel::mclapply}), a socket
#'   cluster of fresh R processes elsewhere (\code{parallel::makeCluster},
#'   stopped when the call ends). The results are those of \code{cores = 1}:
#'   the same folds, lambda grid and numbers. An error in a fold is reported
#'   with the fold's number, and warnings of the folds' fits are given in
#'   the calling session. Each worker runs its fit on one thread.
#'
#' @details For every fold the per-observation losses are averaged (for the
#'   Cox deviance: minus twice the partial likelihood of all data less that
#'   of the training data, both at the training fit, per event of the fold;
#'   for AUC and C: the value within the fold; binomial deviances use
#'   probabilities clipped into \code{[1e-5, 1 - 1e-5]}). \code{cvm} is the mean of
#'   the fold values weighted by the fold sizes (numbers of events for Cox)
#'   and \code{cvsd} its standard error. \code{lambda.min} optimises
#'   \code{cvm}; \code{lambda.1se} is the largest lambda whose \code{cvm} is
#'   within one standard error of that optimum, as in \code{cv.glmnet}.
#'
#' @return An object of class \code{"cv_lomvara"} with elements
#'   \code{lambda}, \code{cvm}, \code{cvsd}, \code{cvup}, \code{cvlo},
#'   \code{name} (the measure), \code{lambda.min}, \code{lambda.1se},
#'   \code{index} (their positions in \code{lambda}), \code{lomvara.fit} (the
#'   fit to all data), \code{foldid}, \code{fit.preval} (the held-out linear
#'   predictors, one row per observation, one column per lambda) and
#'   \code{converged} (a folds x lambda matrix). \code{coef},
#'   \code{predict} and \code{plot} work on it, with \code{s =
#'   "lambda.1se"} (default) or \code{"lambda.min"}.
#' @seealso \code{\link{lomvara}}, \code{\link{plot.cv_lomvara}}
#' @examples
#' cv <- cv_lomvara(y ~ x1 + x2, data = karate_sim, network = karate,
#'                  node = "node", nlambda = 20, foldid = rep(1:5, length.out = 34))
#' cv
#' coef(cv, s = "lambda.min")[c("x1", "x2")]
#' plot(cv)
#'
#' # cores = 1 fits one fold after the other in this session; cores = 4 would
#' # fit four folds at a time in worker processes, with the same result
#' cv1 <- cv_lomvara(y ~ x1 + x2, data = karate_sim, network = karate,
#'                   node = "node", nlambda = 20, foldid = rep(1:5, length.out = 34),
#'                   cores = 1)
#' cv1$lambda.min
#' @export
cv_lomvara <- function(x, ..., nfolds = 10L, foldid = NULL,
                       type.measure = c("default", "mse", "mae", "deviance", "class", "auc", "C"),
                       fold_by = c("node", "observation"), keep = FALSE,
                       progress = interactive(), cores = 1L) {
  # coerce: the fit to all data carries the prepared problem
  type.measure <- check_choice(type.measure, c("default", "mse", "mae", "deviance", "class", "auc", "C"),
                               "type.measure")
  fold_by <- check_choice(fold_by, c("node", "observation"), "fold_by")
  check_flag(keep, "keep")
  # The fit is evaluated in the caller's frame, as if called there, so that
  # `node`, `weights` and `subset` find the caller's variables.
  fit_call <- match.call()
  fit_call[c("nfolds", "foldid", "type.measure", "progress", "fold_by", "keep", "cores")] <- NULL
  fit_call[[1L]] <- quote(lomvara::lomvara)
  names(fit_call)[names(fit_call) == "x"] <- ""  # the formula method calls it `formula`
  # the problem and lambda path of the fit to all data, which is fitted
  # beside the folds
  plan <- with_plan(with_caller_name(eval(fit_call, parent.frame()), "cv_lomvara"))
  fit_call[[1L]] <- quote(lomvara)
  plan$call <- fit_call
  fam <- plan$prob$fam
  n <- plan$n

  # check
  measure <- check_measure(type.measure, fam)
  progress <- check_flag(progress, "progress")
  cores <- check_number(cores, "cores", lower = 1, integer = TRUE)
  units <- if (fold_by == "node") plan$node else seq_len(n)
  n_units <- length(unique(units))
  if (is.null(foldid) || !missing(nfolds)) {
    nfolds <- check_number(nfolds, "nfolds", lower = 2, upper = n_units, integer = TRUE)
  }
  if (is.null(foldid)) {
    u <- unique(units)
    by_unit <- sample(rep(seq_len(nfolds), length.out = length(u)))
    foldid <- by_unit[match(units, u)]
  } else {
    if (!is.numeric(foldid) || length(foldid) != n || anyNA(foldid) || any(foldid != round(foldid))) {
      stop_arg("foldid", "must give a whole fold number for each of the ", n, " observations.")
    }
    if (length(unique(foldid)) < 2L) stop_arg("foldid", "must define at least two folds.")
    if (fold_by == "node" && any(tapply(foldid, units, function(f) length(unique(f))) > 1L)) {
      stop_arg("foldid", "puts observations of one node into different folds, which lets the ",
               "held-out node's data into its prediction; give each node one fold, or use ",
               "fold_by = \"observation\".")
    }
    foldid <- match(foldid, sort(unique(foldid)))
  }
  folds <- sort(unique(foldid))

  # set up lambda: the path of the fit to all data
  lambda <- plan$lambda

  # fit
  preval <- matrix(NA_real_, n, length(lambda))
  fold_value <- matrix(NA_real_, length(folds), length(lambda))
  fold_weight <- numeric(length(folds))
  converged <- matrix(TRUE, length(folds), length(lambda))
  job <- fold_job(plan_fields(plan), foldid, lambda, measure)
  # the formula's terms (and their environment) stay in this session
  job$plan <- plan_core(plan)
  bar <- if (progress) utils::txtProgressBar(min = 0, max = length(folds) + 1L, style = 3) else NULL
  # job 0 is the fit to all data
  results <- map_folds(c(0L, folds), job, cores, bar)
  if (!is.null(bar)) close(bar)
  fit <- with_added_fields(results[[1L]]$fit, plan)
  fit$control$threads <- plan$control$threads
  results <- results[-1L]
  for (f in folds) {
    r <- results[[f]]
    test <- foldid == f
    converged[f, ] <- r$converged
    preval[test, ] <- r$eta
    fold_value[f, ] <- r$value
    fold_weight[f] <- r$weight
  }
  if (!all(converged)) {
    warning("the ", fam$name, " fit did not converge in some folds at lambda = ",
            lambda_list(lambda[colSums(!converged) > 0]), " (see `converged`).", call. = FALSE)
  }

  # tidy: per lambda over the folds where the loss could be measured (a fold
  # without events, or whose fit failed at that lambda, has none)
  ok <- is.finite(fold_value) & fold_weight > 0
  n_ok <- colSums(ok)
  if (!any(n_ok >= 2L)) stop_arg("foldid", "leaves fewer than two folds on which the loss can be measured.")
  wt <- ok * fold_weight
  fv <- ifelse(ok, fold_value, 0)
  cvm <- colSums(fv * wt) / colSums(wt)
  cvsd <- sqrt(colSums(sweep(fv, 2L, cvm)^2 * wt) / colSums(wt) / (n_ok - 1L))
  cvm[n_ok < 2L] <- NA_real_
  cvsd[n_ok < 2L] <- NA_real_
  failed <- (fold_weight > 0) & !is.finite(fold_value)
  if (any(failed)) {
    warning("the fit of some folds failed at lambda = ", lambda_list(lambda[colSums(failed) > 0]),
            "; the loss there uses the other folds.", call. = FALSE)
  }
  larger_better <- measure %in% c("auc", "C")
  sgn <- if (larger_better) -1 else 1
  i_min <- which.min(sgn * cvm)
  i_1se <- min(which(sgn * cvm <= sgn * cvm[i_min] + cvsd[i_min]))

  # output
  structure(list(
    lambda = lambda, cvm = cvm, cvsd = cvsd, cvup = cvm + cvsd, cvlo = cvm - cvsd,
    name = measure_label(measure), measure = measure,
    lambda.min = lambda[i_min], lambda.1se = lambda[i_1se],
    index = c(min = i_min, `1se` = i_1se), lomvara.fit = fit, foldid = foldid, fold_by = fold_by,
    fit.preval = preval, converged = converged, call = match.call()
  ), class = "cv_lomvara")
}

# Errors about unknown arguments name the function the user called.
with_caller_name <- function(expr, fn) {
  tryCatch(expr, error = function(e) {
    msg <- conditionMessage(e)
    if (grepl("^unknown argument", msg)) {
      stop(sub("to lomvara\\(\\)", paste0("to ", fn, "()"), msg), call. = FALSE)
    }
    stop(e)
  })
}

check_measure <- function(type.measure, fam) {
  allowed <- fam$measures
  if (type.measure == "default") return(allowed[1L])
  if (!type.measure %in% allowed) {
    stop_arg("type.measure", "must be one of ", paste0("\"", allowed, "\"", collapse = ", "),
             " for family = \"", fam$name, "\".")
  }
  type.measure
}

measure_label <- function(measure) {
  switch(measure, mse = "Mean squared error", mae = "Mean absolute error", deviance = "Deviance",
         class = "Misclassification error", auc = "AUC", C = "Harrell's C")
}

# The fields of a fit to all data that fold_job() takes, from its plan.
plan_fields <- function(plan) {
  list(family = plan$prob$fam$name, response = plan$resp, x = plan$X, laplacian = plan$L,
       observed = plan$node, offset = plan$offset, ridge = plan$ridge, engine = plan$eng$name,
       control = plan$control)
}

# What the fit of a fold needs of the fit to all data (and nothing else, so
# that little is sent to the workers of a socket cluster), with the folds,
# the lambda path and the measure.
fold_job <- function(fit, foldid, lambda, measure) {
  c(fit[c("family", "response", "x", "laplacian", "observed", "offset", "ridge", "engine",
          "control")],
    list(foldid = foldid, lambda = lambda, measure = measure))
}

# The fit of fold f: the held-out observations' linear predictors, the
# convergence per lambda and the fold's loss. An error comes back as a value
# naming the fold, and the warnings of the fit come back with the result, to
# be given in the calling session, whether the fold ran there or in a worker.
run_fold <- function(f, job) {
  caught <- list()
  out <- tryCatch(withCallingHandlers(if (f == 0L) full_fit(job) else fold_fit(f, job),
                                      warning = function(w) {
                                        caught[[length(caught) + 1L]] <<- w
                                        invokeRestart("muffleWarning")
                                      }),
                  error = function(e) {
                    # the fit to all data fails with its own condition, as lomvara() would
                    list(error = conditionMessage(e), condition = if (f == 0L) e)
                  })
  out$fold <- f
  out$warnings <- caught
  out
}

# Job 0: the fit to all data from its plan, on the threads of the folds' fits.
full_fit <- function(job) {
  plan <- job$plan
  plan$control$threads <- job$control$threads
  list(fit = fit_plan(plan))
}

fold_fit <- function(f, job) {
  test <- job$foldid == f
  eta <- fit_fold(job, !test, job$lambda)
  fv <- lomvara_family(job$family)$fold_loss(job$measure, eta, job$response, test)
  list(eta = eta[test, , drop = FALSE], converged = attr(eta, "converged"),
       value = fv$value, weight = fv$weight)
}

# The results of run_fold() for every fold, in the order of `folds` (0 for
# the fit to all data): in this process when cores = 1, else in parallel
# worker processes (forked where the system allows it, a socket cluster
# elsewhere). With a progress bar the
# folds go in rounds of `cores`, the bar moving after each round.
map_folds <- function(folds, job, cores, bar = NULL,
                      type = if (.Platform$OS.type == "unix") "fork" else "psock") {
  k <- min(cores, length(folds))
  if (k > 1L && !is.null(job$control$threads)) job$control$threads <- 1L
  one_round <- if (k == 1L) {
    function(idx) lapply(idx, run_fold, job = job)
  } else if (type == "fork") {
    function(idx) {
      parallel::mclapply(idx, run_fold, job = job, mc.cores = min(k, length(idx)),
                         mc.preschedule = FALSE, mc.set.seed = FALSE)
    }
  } else {
    cl <- parallel::makeCluster(k, type = "PSOCK")
    on.exit(parallel::stopCluster(cl), add = TRUE)
    # the workers find lomvara where this session does
    parallel::clusterCall(cl, eval, call(".libPaths", .libPaths()))
    function(idx) parallel::clusterApplyLB(cl, idx, run_fold, job = job)
  }
  rounds <- if (is.null(bar)) list(folds) else split(folds, ceiling(seq_along(folds) / k))
  results <- vector("list", length(folds))
  done <- 0L
  for (idx in rounds) {
    res <- one_round(idx)
    results[done + seq_along(idx)] <- lapply(seq_along(idx), function(i) fold_result(res[[i]], idx[i]))
    done <- done + length(idx)
    if (!is.null(bar)) utils::setTxtProgressBar(bar, done)
  }
  for (r in results) for (w in r$warnings) warning(w)
  results
}

# One fold's result checked: a fold whose fit failed, or whose worker ended
# without a result, stops the cross-validation with the fold's number (fold
# 0: the fit to all data).
fold_result <- function(r, f) {
  if (!is.list(r) || !identical(r$fold, f)) {
    msg <- if (inherits(r, "try-error")) trimws(as.character(r))
           else "its worker process ended without a result"
    stop(if (f == 0L) "the fit to all data" else paste("the fit of fold", f), " failed: ", msg,
         call. = FALSE)
  }
  if (!is.null(r$condition)) stop(r$condition)
  if (!is.null(r$error)) stop("the fit of fold ", f, " failed: ", r$error, call. = FALSE)
  r
}

# Linear predictors of every observation from the fit to the training
# observations, which sees the held-out nodes as nodes without data. `fit`
# is the fit to all data or its fold_job().
fit_fold <- function(fit, train, lambda) {
  fam <- lomvara_family(fit$family)
  resp <- subset_response(fit$response, train)
  X <- fit$x[train, , drop = FALSE]
  prob <- check_identified(new_problem(fit$laplacian, fit$observed[train], fam, resp, X,
                                       fit$offset[train], fit$ridge))
  prob <- with_free_ridge(prob, lambda)
  eng <- engines()[[fit$engine]]
  if (!is.null(eng$available(prob, lambda))) eng <- sparse_engine
  done <- finish_path(prob, fit_engine_path(eng, prob, lambda, fit$control, want_df = FALSE),
                      lambda, fit$control)
  path <- done$path
  diag <- done$diag
  eta <- path$alpha[fit$observed, , drop = FALSE] + fit$x %*% path$beta + fit$offset
  attr(eta, "converged") <- diag$converged
  eta
}

#' Methods for cross-validated fits
#'
#' Coefficients and predictions of the fit to all data at a lambda chosen by
#' cross-validation, and a printed summary of the choice.
#'
#' @param object,x a \code{"cv_lomvara"} object.
#' @param s \code{"lambda.1se"} (default), \code{"lambda.min"} or lambda
#'   values of the path.
#' @param digits significant digits to print.
#' @param ... further arguments of \code{\link{coef.lomvara}} or
#'   \code{\link{predict.lomvara}} (\code{newdata}, \code{node},
#'   \code{newlinks}, \code{type}, ...).
#' @return As \code{\link{coef.lomvara}} and \code{\link{predict.lomvara}};
#'   \code{print} returns its argument invisibly.
#' @name cv_lomvara-methods
#' @examples
#' cv <- cv_lomvara(y ~ x1, data = karate_sim, network = karate, node = "node",
#'                  nlambda = 10, foldid = rep(1:4, length.out = 34))
#' cv
#' coef(cv)[c("x1")]
#' predict(cv, newdata = karate_sim[1:3, ], node = "node", s = "lambda.min")
NULL

#' @rdname cv_lomvara-methods
#' @export
coef.cv_lomvara <- function(object, s = c("lambda.1se", "lambda.min"), ...) {
  stats::coef(object$lomvara.fit, s = cv_s(object, s), ...)
}

#' @rdname cv_lomvara-methods
#' @export
predict.cv_lomvara <- function(object, ..., s = c("lambda.1se", "lambda.min")) {
  stats::predict(object$lomvara.fit, ..., s = cv_s(object, s))
}

cv_s <- function(object, s) {
  if (is.character(s)) {
    s <- match.arg(s, c("lambda.1se", "lambda.min"))
    return(object[[s]])
  }
  s
}

#' @rdname cv_lomvara-methods
#' @export
print.cv_lomvara <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("\nCall: ", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  cat("Measure: ", x$name, ", ", length(unique(x$foldid)), " folds of nodes\n\n", sep = "")
  tab <- data.frame(Lambda = x$lambda[x$index], Index = x$index, Measure = x$cvm[x$index],
                    SE = x$cvsd[x$index], Df = x$lomvara.fit$df[x$index],
                    row.names = c("min", "1se"))
  print(tab, digits = digits)
  print_df_note(x$lomvara.fit$df_probes[x$index], "$lomvara.fit$df_probes")
  invisible(x)
}
