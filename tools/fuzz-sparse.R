# Fuzz cases for the native routines of the sparse engine (src/sparse-*.cpp),
# sourced by tools/fuzz-cases.R. Those routines take plain double vectors, a
# dgCMatrix penalty and a control list rather than the dense routines' column
# matrices and scalars, so their malformed values are derived here: the
# harness's universal values at every position, then variants of the valid
# value by kind (a corrupted dgCMatrix, other Matrix classes, a control list
# with wrong types, NA or huge entries), pairs of positions and mismatched
# lengths.

sparse_cases <- function(add_case, universal, pair_values, memory_capped) {
  # -- fixtures: a path of 4 nodes, 2 covariates, tied times ------------------
  n <- 4L
  Ld <- fuzz_path_laplacian(n)
  dgc <- fuzz_dgc
  L <- dgc(Ld)
  X <- matrix(c(0.5, -1, 2, 0.1, 1, 0.3, -0.7, 0.4), n, 2)
  X0 <- matrix(0, n, 0)
  yg <- matrix(c(1.2, -0.4, 0.8, 0.1))
  yb <- matrix(c(0, 0.5, 1, 0.25))  # proportions of the trials in `trials`
  trials <- c(1, 2, 1, 4)
  yp <- matrix(c(0, 3, 1, 2))
  yc <- cbind(c(2, 1, 2, 3), c(1, 1, 0, 1))  # a tie
  w <- c(1, 0.5, 2, 1)
  # every control the engine requires
  ctrl <- function(...) {
    utils::modifyList(list(tol = 1e-6, max_iter = 25, verbose = FALSE, solver = "auto",
                           cg_tol = 1e-10, cg_max_iter = 100, preconditioner = "auto", max_factor_nnz = 2e7,
                           max_factor_flops = 2e8, df = FALSE, df_factor_max = 20000, df_exact_max = 1000,
                           df_probes = 20, df_seed = 1, df_rse = 0.01, ties = "breslow",
                           threads = 1, inexact_newton = TRUE), list(...))
  }

  fit <- function(family, X, y, weights = rep(1, n), offset = numeric(n), node = seq_len(n),
                  ridge = numeric(n), lambda = c(2, 1), theta_init = NULL, control = ctrl()) {
    list(family = family, X = X, L = L, y = y, weights = weights, offset = offset, node = node,
         ridge = ridge, lambda = lambda, theta_init = theta_init, control = control)
  }
  # name -> list(routine, arguments, whether pairs of positions are tried)
  baselines <- list(
    "gaussian, cholesky" = list("sparse_fit", fit("gaussian", X, yg, weights = w,
                                                  control = ctrl(solver = "cholesky", df = TRUE)),
                                TRUE),
    "gaussian, cg, nodes with several observations and none" =
      list("sparse_fit", fit("gaussian", X0, yg, node = c(1L, 1L, 2L, 4L), ridge = c(0, 0, 0.1, 0),
                             offset = c(0.5, 0, -1, 0), control = ctrl(solver = "cg", df = TRUE)),
           FALSE),
    "binomial, auto" = list("sparse_fit", fit("binomial", X0, yb, weights = trials,
                                              offset = c(0.1, 0, 0, -0.2)), TRUE),
    "binomial, cg" = list("sparse_fit", fit("binomial", X, yb, weights = trials,
                                            theta_init = rep(0, n + 2), control = ctrl(solver = "cg")),
                          FALSE),
    "poisson, cholesky" = list("sparse_fit", fit("poisson", X, yp, weights = w, node = c(2L, 1L, 2L, 3L),
                                                 ridge = c(0, 0, 0, 1),
                                                 control = ctrl(solver = "cholesky")), FALSE),
    "cox, cholesky" = list("sparse_fit", fit("cox", X, yc, theta_init = rep(0, n + 2),
                                             control = ctrl(solver = "cholesky")), FALSE),
    "cox, cg" = list("sparse_fit", fit("cox", X0, yc, weights = w,
                                       control = ctrl(solver = "cg", df = TRUE)), TRUE),
    "cox, efron, counting process, strata" =
      list("sparse_fit", fit("cox", X, cbind(c(-Inf, 0, 0.5, -Inf), yc, c(1, 1, 2, 2)),
                             node = c(1L, 1L, 3L, 4L), ridge = c(0.1, 0, 0, 0),
                             control = ctrl(ties = "efron")), FALSE),
    "analyse" = list("sparse_analyse", list(L = L, max_factor_nnz = 2e7, max_factor_flops = 2e8), TRUE),
    "cox terms" = list("sparse_cox_terms", list(eta = c(0.1, -0.2, 0.3, 0), y = yc, weights = w,
                                                ties = "efron", x = c(1, -1, 0.5, 2)), TRUE),
    "cox hessian block" = list("cox_hessian_block",
                               list(eta = c(0.1, -0.2, 0.3, 0), y = yc, weights = w, ties = "efron",
                                    x = cbind(c(1, -1, 0.5, 2), c(0, 1, 0, 1))), TRUE)
  )

  kind <- function(a) {
    switch(a, family = "family", X = , y = "matrix", L = "penalty", lambda = "lambda",
           control = "control", node = "node", max_factor_nnz = , max_factor_flops = "limit",
           ties = "ties", "vector")
  }

  # -- values derived from the valid one, by kind -----------------------------
  corrupt <- function(slot, value) { m <- L; attr(m, slot) <- value; m }
  penalty_values <- function() {
    list(
      "dense matrix" = Ld,
      "dgeMatrix" = Matrix::Matrix(Ld, sparse = FALSE),
      "dsCMatrix (upper triangle stored)" = Matrix::forceSymmetric(L),
      "dsCMatrix, lower triangle stored" = Matrix::forceSymmetric(L, uplo = "L"),
      "dtCMatrix" = Matrix::triu(L),
      "dgTMatrix" = methods::as(L, "TsparseMatrix"),
      "dgRMatrix" = methods::as(L, "RsparseMatrix"),
      "ddiMatrix" = Matrix::Diagonal(n),
      "lgCMatrix" = L != 0,
      "ngCMatrix" = methods::as(L != 0, "nMatrix"),
      "asymmetric" = {m <- L; m[1, 2] <- 5; m},
      "slightly asymmetric" = {m <- L; m[1, 2] <- -1 + 1e-12; m},
      "non-square 4x3" = L[, -4],
      "non-square 3x4" = L[-4, ],
      "3x3" = L[-4, -4],
      "5x5" = dgc(Matrix::bdiag(Ld, 1)),
      "0x0" = L[0, 0],
      "1x1" = L[1, 1, drop = FALSE],
      "NA entry" = {m <- L; m@x[1] <- NA; m},
      "NaN entry" = {m <- L; m@x[2] <- NaN; m},
      "Inf on the diagonal" = {m <- L; m@x[1] <- Inf; m},
      "Inf off the diagonal, symmetric" = {m <- L; m[1, 2] <- m[2, 1] <- -Inf; m},
      "huge entries" = L * 1e308,
      "tiny entries" = L * 1e-310,
      "negative definite" = -L,
      "all zero values" = L * 0,
      "empty pattern" = dgc(matrix(0, n, n)),
      "explicit zeros, no diagonal" = {m <- L; m@x[m@i == rep(seq_len(n) - 1L, diff(m@p))] <- 0; m},
      "no diagonal entries" = dgc(Ld - diag(diag(Ld))),
      "disconnected" = dgc(Matrix::bdiag(Ld[1:2, 1:2], Ld[1:2, 1:2])),
      "with dimnames" = {m <- L; dimnames(m) <- list(letters[1:n], letters[1:n]); m},
      # slots that the class's validity method would refuse
      "slot p too short" = corrupt("p", L@p[-1]),
      "slot p empty" = corrupt("p", integer(0)),
      "slot p not starting at 0" = corrupt("p", L@p + 1L),
      "slot p decreasing" = corrupt("p", rev(L@p)),
      "slot p past the end of i" = corrupt("p", replace(L@p, n + 1L, L@p[n + 1L] + 5L)),
      "slot p NA" = corrupt("p", replace(L@p, 2, NA)),
      "slot p double" = corrupt("p", as.double(L@p)),
      "slot p huge" = corrupt("p", replace(L@p, n + 1L, .Machine$integer.max)),
      "slot i out of range" = corrupt("i", replace(L@i, 2, n)),
      "slot i negative" = corrupt("i", replace(L@i, 2, -1L)),
      "slot i huge" = corrupt("i", replace(L@i, 2, .Machine$integer.max)),
      "slot i NA" = corrupt("i", replace(L@i, 2, NA)),
      "slot i unsorted" = corrupt("i", replace(L@i, 1:2, L@i[2:1])),
      "slot i duplicated" = corrupt("i", replace(L@i, 2, L@i[1])),
      "slot i too short" = corrupt("i", L@i[-length(L@i)]),
      "slot i empty" = corrupt("i", integer(0)),
      "slot i double" = corrupt("i", as.double(L@i)),
      "slot x too short" = corrupt("x", L@x[-length(L@x)]),
      "slot x empty" = corrupt("x", numeric(0)),
      "slot x integer" = corrupt("x", as.integer(L@x)),
      "slot x character" = corrupt("x", as.character(L@x)),
      "slot Dim 5x5" = corrupt("Dim", c(5L, 5L)),
      "slot Dim 3x3" = corrupt("Dim", c(3L, 3L)),
      "slot Dim 0x0" = corrupt("Dim", c(0L, 0L)),
      "slot Dim negative" = corrupt("Dim", c(-1L, -1L)),
      "slot Dim NA" = corrupt("Dim", c(NA_integer_, NA_integer_)),
      "slot Dim huge" = corrupt("Dim", c(.Machine$integer.max, .Machine$integer.max)),
      "slot Dim of length 1" = corrupt("Dim", 4L),
      "slot Dim empty" = corrupt("Dim", integer(0)),
      "slot Dim double" = corrupt("Dim", c(4, 4)),
      "slot Dim character" = corrupt("Dim", c("4", "4")),
      "slot Dim dropped" = corrupt("Dim", NULL),
      "slot p dropped" = corrupt("p", NULL),
      "slot i dropped" = corrupt("i", NULL),
      "slot x dropped" = corrupt("x", NULL),
      "S4 object with an x slot only" = asS4(structure(list(), x = as.double(1:4))),
      "S4 object with Dim and x slots" = asS4(structure(list(), x = as.double(1:4), Dim = c(4L, 4L))),
      "plain list with the slots" = list(i = L@i, p = L@p, x = L@x, Dim = L@Dim),
      "unclassed attributes" = structure(1, i = L@i, p = L@p, x = L@x, Dim = L@Dim)
    )
  }
  # the analysis the sparse engine returns for penalty P
  analysis_of <- function(P, ...) {
    lomvara:::sparse_engine_path("gaussian", matrix(0, n, 0), P, yg, rep(1, n), numeric(n), seq_len(n),
                                 numeric(n), 1, NULL, ctrl(...))$analysis
  }
  star <- dgc(matrix(c(3, -1, -1, -1, -1, 1, 0, 0, -1, 0, 1, 0, -1, 0, 0, 1), n, n))
  control_values <- function(v) {
    set <- function(name, value) { v[name] <- list(value); v }
    out <- list(
      "list()" = list(),
      "unnamed list" = unname(list(1e-6, 100, FALSE, "cg")),
      "partly named" = stats::setNames(list(1e-6, "cg"), c("tol", "")),
      "NA name" = stats::setNames(list(1e-6), NA_character_),
      "duplicated names" = list(solver = "cg", solver = "cholesky"),
      "numeric vector with names" = c(tol = 1e-6, max_iter = 10),
      "character vector with names" = c(solver = "cg"),
      "data.frame" = data.frame(tol = 1e-6, solver = "cg"),
      "pairlist" = as.pairlist(list(solver = "cg")),
      "environment" = list2env(list(solver = "cg")),
      "an entry that is a function" = list(tol = sum),
      "an entry that is NULL" = list(tol = NULL, solver = "cg"),
      "unknown entries" = list(foo = 1, bar = "x"),
      "unknown entries besides the valid ones" = c(v, list(foo = 1, bar = "x"))
    )
    for (nm in names(v)) out[[paste0("without ", nm)]] <- v[setdiff(names(v), nm)]
    vals <- list(
      solver = list("qr", "", NA_character_, c("cg", "cholesky"), character(0), 1, TRUE,
                    factor("cg"), list("cg"), "CG"),
      tol = list(NA, NaN, -1, 0, Inf, "1e-6", c(1e-6, 1), numeric(0), list(1e-6), 1 + 0i, TRUE),
      max_iter = list(NA, NA_integer_, 0, -5, 0.5, 2.9, 1e10, Inf, NaN, "10", c(1, 2), 1L,
                      .Machine$integer.max + 1),
      verbose = list(NA, "yes", c(TRUE, FALSE), 2, logical(0), list(TRUE), TRUE),
      cg_tol = list(NA, 0, -1, 1e-300, Inf, "a", c(1, 1), 1e308),
      cg_max_iter = list(NA, 0, -1, 1, 1.5, 1e10, Inf, -Inf, "5", integer(0)),
      preconditioner = list("ilu", "", NA_character_, c("auto", "jacobi"), 1, "Jacobi", list("auto")),
      max_factor_nnz = list(NA, 0, -1, Inf, -Inf, NaN, 1e308, "1", c(1, 2)),
      max_factor_flops = list(NA, 0, -1, Inf, NaN, 1e308, "1"),
      ties = list("exact", NA_character_, c("breslow", "efron"), 1, "Efron", character(0)),
      df = list(NA, 1, "TRUE", c(TRUE, FALSE), logical(0)),
      inexact_newton = list(NA, 1, "TRUE", c(TRUE, FALSE), logical(0), FALSE),
      df_factor_max = list(NA, -1, 0, 1e10, Inf, "1", NULL),
      df_exact_max = list(NA, -1, 0, 1e10, Inf, "1"),
      df_probes = list(NA, 0, -1, 1, 1e10, Inf),
      df_seed = list(NA, -1, 2^32, 1e300, 0.5, Inf),
      threads = list(NA, 0, -1, 1.5, 4, 1e10, Inf, "2", c(1, 2), NULL),
      df_rse = list(NA, -1, Inf, NaN, 0, 1e300, "0.01", c(0.1, 0.2)),
      # an earlier call's analysis: of another network of as many nodes, of
      # this one under other limits, one that did not survive saving, or
      # something else altogether
      analysis = list(analysis_of(star), analysis_of(L, max_factor_nnz = 1),
                      unserialize(serialize(analysis_of(L), NULL)), analysis_of(L),
                      .Call(lomvara:::lomvara_sparse_factor_new, L), "ordering", 1, list())
    )
    for (nm in names(vals)) for (k in seq_along(vals[[nm]])) {
      x <- vals[[nm]][[k]]
      lab <- paste0(nm, " = ", paste(deparse(x, width.cutoff = 40L, control = NULL), collapse = ""))
      out[[lab]] <- set(nm, x)
    }
    out
  }
  vector_values <- function(a, v) {
    m <- length(v)
    out <- list(
      "NA entry" = replace(v, 1, NA_real_),
      "NaN entry" = replace(v, 1, NaN),
      "Inf entry" = replace(v, 1, Inf),
      "-Inf entry" = replace(v, m, -Inf),
      "all NaN" = v * NaN,
      "huge entries" = v * 0 + 1e308,
      "-huge entries" = v * 0 - 1e308,
      "one fewer" = v[-m],
      "one more" = c(v, 1),
      "empty" = numeric(0),
      "as integer" = as.integer(round(v)),
      "as logical" = v != 0,
      "as character" = as.character(v),
      "as list" = as.list(v),
      "as column matrix" = matrix(v),
      "as row matrix" = matrix(v, 1),
      "as dgCMatrix column" = Matrix::Matrix(matrix(v), sparse = TRUE),
      "as factor" = factor(v),
      "with names" = stats::setNames(v, letters[seq_len(m)]),
      "negative entry" = replace(v, 1, -1),
      "all zero" = v * 0
    )
    if (a == "weights") {
      out[["one zero weight"]] <- replace(v, 2, 0)
      out[["tiny weights"]] <- v * 1e-300
      out[["denormal weight"]] <- replace(v, 1, 1e-320)
    }
    if (a == "eta") {
      out[["large positive"]] <- v * 0 + 800
      out[["large negative"]] <- v * 0 - 800
      out[["mixed extremes"]] <- c(800, -800, 700, -700)
    }
    out
  }
  lambda_values <- function(v) {
    list("negative" = -1, "one negative" = c(2, -1), "NA" = NA_real_, "one NA" = c(2, NA),
         "NaN" = NaN, "Inf" = Inf, "-Inf" = -Inf, "zero" = 0, "increasing" = rev(v),
         "1e308" = 1e308, "1e-300" = 1e-300, "denormal" = 1e-320, "empty" = numeric(0),
         "integer" = 1L, "character" = "1", "list" = list(1), "matrix" = matrix(v),
         "a path of 200" = exp(seq(log(10), log(0.01), length.out = 200)),
         "mixed zeros" = c(1, 0, 1, 0))
  }
  node_values <- function(v) {
    m <- length(v)
    list("out of range" = replace(v, 1, n + 1L), "zero" = replace(v, 1, 0L),
         "negative" = replace(v, 1, -1L), "NA" = replace(v, 1, NA_integer_),
         "huge" = replace(v, 1, .Machine$integer.max), "as double" = as.double(v),
         "as double, fractional" = replace(as.double(v), 1, 1.5), "as factor" = factor(v),
         "as character" = as.character(v), "as logical" = v > 1L, "as matrix" = matrix(v),
         "one fewer" = v[-m], "one more" = c(v, 1L), "empty" = integer(0),
         "all on one node" = rep(1L, m), "all on the last node" = rep(n, m),
         "with names" = stats::setNames(v, letters[seq_len(m)]))
  }
  response_values <- function(v) {
    out <- list("value 2" = set_first(v, 2), "value -1" = set_first(v, -1),
                "value 0.5" = set_first(v, 0.5), "all equal" = v * 0 + 1,
                "NaN everywhere but one" = {u <- v * NaN; u[2] <- 1; u},
                "one column fewer" = v[, -ncol(v), drop = FALSE])
    if (ncol(v) == 2) {
      out[["status 2"]] <- {u <- v; u[1, 2] <- 2; u}
      out[["status NA"]] <- {u <- v; u[1, 2] <- NA; u}
      out[["no events"]] <- {u <- v; u[, 2] <- 0; u}
      out[["time -Inf"]] <- {u <- v; u[1, 1] <- -Inf; u}
      out[["negative times"]] <- {u <- v; u[, 1] <- -u[, 1]; u}
      out[["three columns"]] <- cbind(v, 1)
      out[["four columns"]] <- cbind(v[, 1] - 1, v, 1)
    }
    out
  }
  set_first <- function(v, x) { v[1] <- x; v }
  matrix_values <- function(v) {
    r <- nrow(v); k <- ncol(v)
    out <- list(
      "NA entry" = replace(v, 1, NA_real_), "NaN entry" = replace(v, 1, NaN),
      "Inf entry" = replace(v, 1, Inf), "huge entries" = v * 0 + 1e308,
      "transposed" = t(v), "one row fewer" = v[-r, , drop = FALSE],
      "one row more" = rbind(v, matrix(1, 1, k)), "one column more" = cbind(v, 1),
      "no rows" = v[0, , drop = FALSE], "dim dropped" = as.vector(v),
      "as integer" = structure(suppressWarnings(as.integer(round(v))), dim = dim(v)),
      "as character" = structure(as.character(v), dim = dim(v)),
      "Matrix sparse" = Matrix::Matrix(v, sparse = TRUE),
      "data.frame" = as.data.frame(v),
      "constant column" = cbind(v, 1),
      "two equal columns" = cbind(v, seq_len(r), seq_len(r)),
      "many columns" = matrix(seq_len(r * 50) / 7, r, 50),
      "no columns" = v[, 0, drop = FALSE],
      "zero column" = cbind(v, 0)
    )
    if (memory_capped) {
      # columns whose p x p system needs 12.8 GB
      out[["40000 columns"]] <- matrix(0.5, r, 40000)
    }
    out
  }
  limit_values <- function() {
    list("NA" = NA_real_, "NaN" = NaN, "Inf" = Inf, "-Inf" = -Inf, "0" = 0, "-1" = -1,
         "1e308" = 1e308, "character" = "1", "empty" = numeric(0), "two values" = c(1, 2),
         "integer" = 5L, "list" = list(1))
  }
  family_values <- function() {
    list("unknown" = "gamma", "upper case" = "GAUSSIAN", "empty string" = "",
         "NA_character_" = NA_character_, "character(0)" = character(0),
         "two families" = c("cox", "gaussian"), "as factor" = factor("gaussian"),
         "as list" = list("gaussian"), "with trailing space" = "gaussian ")
  }
  derived <- function(a, v) {
    switch(kind(a), family = family_values(),
           matrix = c(matrix_values(v), if (a == "y") response_values(v)),
           node = node_values(v), penalty = penalty_values(),
           ties = list("exact" = "exact", "NA" = NA_character_, "two" = c("breslow", "efron"),
                       "upper case" = "Efron", "number" = 1),
           lambda = lambda_values(v), control = control_values(v), limit = limit_values(),
           vector = if (is.null(v)) list() else vector_values(a, v))
  }

  # values at the vector positions that a NULL baseline (theta_init) also tries
  vector_like <- function(a, base) {
    len <- switch(a, theta_init = n + ncol(base$X), n)
    vector_values(a, seq_len(len) / len)
  }

  for (nm in names(baselines)) {
    routine <- baselines[[nm]][[1]]
    base <- baselines[[nm]][[2]]
    pairs <- baselines[[nm]][[3]]
    one <- function(args, label) add_case(routine, args, paste0("(", nm, ") ", label))
    one(base, "valid baseline")
    pos <- names(base)
    # 1. single positions
    for (a in pos) {
      vals <- c(universal, derived(a, base[[a]]))
      if (is.null(base[[a]]) && kind(a) == "vector") vals <- c(vals, vector_like(a, base))
      for (v in names(vals)) {
        args <- base
        args[a] <- list(vals[[v]])
        one(args, paste0(a, " = ", v))
      }
    }
    if (routine == "sparse_fit" && base$family != "gaussian") {
      args <- base; args$family <- "gaussian"
      if (ncol(args$y) == 1) one(args, "valid baseline as gaussian")
      args <- base; args$control$verbose <- TRUE
      one(args, "valid baseline, verbose")
      args$control$max_iter <- 2
      one(args, "valid baseline, verbose, capped at 2")
    }
    # 2. pairs of positions
    if (pairs) for (pr in utils::combn(pos, 2, simplify = FALSE)) {
      for (v1 in names(pair_values)) for (v2 in names(pair_values)) {
        args <- base
        args[pr[1]] <- list(pair_values[[v1]])
        args[pr[2]] <- list(pair_values[[v2]])
        one(args, paste0(pr[1], " = ", v1, ", ", pr[2], " = ", v2))
      }
    }
    # 3. mismatched lengths of the per-observation arguments (X and y by rows)
    # and of the per-node ones (L by order)
    per_node <- intersect(pos, c("X", "L", "y", "weights", "offset", "node", "ridge", "eta"))
    per_node <- per_node[!vapply(base[per_node], is.null, TRUE)]
    resize <- function(a, r) {
      v <- base[[a]]
      if (a == "L") {
        A <- matrix(0, r, r)
        if (r > 1) A[cbind(1:(r - 1), 2:r)] <- -1
        A <- A + t(A)
        diag(A) <- 1 - rowSums(A)
        return(dgc(A))
      }
      if (is.matrix(v)) {
        if (r <= nrow(v)) return(v[seq_len(r), , drop = FALSE])
        return(rbind(v, matrix(0.5, r - nrow(v), ncol(v))))
      }
      if (is.integer(v)) return(if (r <= length(v)) v[seq_len(r)] else c(v, rep(1L, r - length(v))))
      if (r <= length(v)) v[seq_len(r)] else c(v, rep(1, r - length(v)))
    }
    if (length(per_node) >= 2) for (pr in utils::combn(per_node, 2, simplify = FALSE)) {
      for (r1 in c(0L, 1L, 3L, 5L)) for (r2 in c(0L, 1L, 3L, 5L)) {
        args <- base
        args[[pr[1]]] <- resize(pr[1], r1)
        args[[pr[2]]] <- resize(pr[2], r2)
        one(args, sprintf("%s of size %d, %s of size %d", pr[1], r1, pr[2], r2))
      }
    }
    # 4. consistent problems at the edges of size: n in {1, 2} nodes with one
    # observation each, with and without covariates (no nodes is refused), and
    # observations on the 4 nodes: none at all, or all on one node
    if (routine == "sparse_fit") {
      for (nn in 0:2) for (p in unique(c(0L, min(ncol(base$X), 1L)))) {
        args <- base
        args$X <- matrix(seq_len(nn * p) / 3, nn, p)
        args$L <- resize("L", nn)
        for (a in c("y", "weights", "offset", "node", "ridge")) args[[a]] <- resize(a, nn)
        if (!is.null(base$theta_init)) args$theta_init <- rep(0, nn + p)
        one(args, sprintf("consistent problem n = %d, p = %d", nn, p))
      }
      for (nobs in c(0L, 3L)) {
        args <- base
        keep <- seq_len(nobs)
        args$X <- base$X[keep, , drop = FALSE]
        args$y <- base$y[keep, , drop = FALSE]
        args$weights <- base$weights[keep]
        args$offset <- base$offset[keep]
        args$node <- rep(2L, nobs)
        args$ridge <- rep(0.5, n)
        one(args, sprintf("%d observations on node 2 alone, ridge everywhere", nobs))
      }
    }
    if (routine %in% c("sparse_cox_terms", "cox_hessian_block")) for (nn in 0:2) {
      x <- if (routine == "sparse_cox_terms") rep(1, nn) else matrix(1, nn, 2L)
      one(list(eta = rep(0, nn), y = cbind(seq_len(nn), rep(1, nn)), weights = rep(1, nn),
               ties = "efron", x = x), sprintf("consistent problem n = %d", nn))
    }
    # 5. argument counts
    one(list(), "no arguments")
    one(base[-length(base)], "one argument too few")
    one(c(base, list(extra = 1)), "one argument too many")
  }
}
