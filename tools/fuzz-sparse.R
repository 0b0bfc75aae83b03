# Fuzz cases for the native routines of the sparse engine (src/sparse.cpp),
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
  Ld <- matrix(0, n, n)
  Ld[cbind(1:(n - 1), 2:n)] <- -1
  Ld <- Ld + t(Ld)
  diag(Ld) <- -rowSums(Ld)
  dgc <- function(m) methods::as(methods::as(Matrix::Matrix(m, sparse = TRUE), "generalMatrix"),
                                 "dMatrix")
  L <- dgc(Ld)
  X <- matrix(c(0.5, -1, 2, 0.1, 1, 0.3, -0.7, 0.4), n, 2)
  X0 <- matrix(0, n, 0)
  yg <- c(1.2, -0.4, 0.8, 0.1)
  yb <- c(0, 1, 1, 0)
  yt <- c(2, 1, 2, 3)  # a tie
  dl <- c(1, 1, 0, 1)
  w <- c(1, 0.5, 2, 1)

  fit <- function(family, X, y, weights = NULL, delta = NULL, lambda = c(2, 1),
                  theta_init = NULL, control = list()) {
    list(family = family, X = X, L = L, y = y, weights = weights, delta = delta,
         lambda = lambda, theta_init = theta_init, control = control)
  }
  # name -> list(routine, arguments, whether pairs of positions are tried)
  baselines <- list(
    "gaussian, cholesky" = list("sparse_fit", fit("gaussian", X, yg, weights = w,
                                                  control = list(solver = "cholesky")), TRUE),
    "gaussian, cg" = list("sparse_fit", fit("gaussian", X0, yg, control = list(solver = "cg")), FALSE),
    "binomial, auto" = list("sparse_fit", fit("binomial", X0, yb,
                                              control = list(tol = 1e-6, max_iter = 25, verbose = FALSE,
                                                             solver = "auto")), TRUE),
    "binomial, cg" = list("sparse_fit", fit("binomial", X, yb, theta_init = rep(0, n + 2),
                                            control = list(solver = "cg", max_iter = 25)), FALSE),
    "cox, cholesky" = list("sparse_fit", fit("cox", X, yt, delta = dl, theta_init = rep(0, n + 2),
                                             control = list(solver = "cholesky", max_iter = 25)), FALSE),
    "cox, cg" = list("sparse_fit", fit("cox", X0, yt, delta = dl,
                                       control = list(tol = 1e-6, max_iter = 25, solver = "cg",
                                                      cg_tol = 1e-10, cg_max_iter = 100)), TRUE),
    "analyse" = list("sparse_analyse", list(L = L, max_factor_nnz = 2e7, max_factor_flops = 2e8), TRUE),
    "cox terms" = list("sparse_cox_terms", list(eta = c(0.1, -0.2, 0.3, 0), time = yt, delta = dl), TRUE)
  )

  kind <- function(a) {
    switch(a, family = "family", X = "matrix", L = "penalty", lambda = "lambda", control = "control",
           max_factor_nnz = , max_factor_flops = "limit", "vector")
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
      "unknown entries" = list(foo = 1, bar = "x")
    )
    vals <- list(
      solver = list("qr", "", NA_character_, c("cg", "cholesky"), character(0), 1, TRUE,
                    factor("cg"), list("cg"), "CG"),
      tol = list(NA, NaN, -1, 0, Inf, "1e-6", c(1e-6, 1), numeric(0), list(1e-6), 1 + 0i, TRUE),
      max_iter = list(NA, NA_integer_, 0, -5, 0.5, 2.9, 1e10, Inf, NaN, "10", c(1, 2), 1L,
                      .Machine$integer.max + 1),
      verbose = list(NA, "yes", c(TRUE, FALSE), 2, logical(0), list(TRUE), TRUE),
      cg_tol = list(NA, 0, -1, 1e-300, Inf, "a", c(1, 1), 1e308),
      cg_max_iter = list(NA, 0, -1, 1, 1.5, 1e10, Inf, -Inf, "5", integer(0)),
      max_factor_nnz = list(NA, 0, -1, Inf, -Inf, NaN, 1e308, "1", c(1, 2)),
      max_factor_flops = list(NA, 0, -1, Inf, NaN, 1e308, "1")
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
    if (a %in% c("y", "time")) {
      out[["all equal"]] <- v * 0 + 1
      out[["value 2"]] <- replace(v, 1, 2)
      out[["value -1"]] <- replace(v, 1, -1)
      out[["NaN everywhere but one"]] <- replace(v * NaN, 2, 1)
    }
    if (a == "delta") {
      out[["no events"]] <- v * 0
      out[["value 2"]] <- replace(v, 1, 2)
      out[["value 1.5"]] <- replace(v, 1, 1.5)
      out[["value -1"]] <- replace(v, 1, -1)
    }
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
  matrix_values <- function(v) {
    r <- nrow(v); k <- ncol(v)
    out <- list(
      "NA entry" = replace(v, 1, NA_real_), "NaN entry" = replace(v, 1, NaN),
      "Inf entry" = replace(v, 1, Inf), "huge entries" = v * 0 + 1e308,
      "transposed" = t(v), "one row fewer" = v[-r, , drop = FALSE],
      "one row more" = rbind(v, matrix(1, 1, k)), "one column more" = cbind(v, 1),
      "no rows" = v[0, , drop = FALSE], "dim dropped" = as.vector(v),
      "as integer" = structure(as.integer(round(v)), dim = dim(v)),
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
    list("unknown" = "poisson", "upper case" = "GAUSSIAN", "empty string" = "",
         "NA_character_" = NA_character_, "character(0)" = character(0),
         "two families" = c("cox", "gaussian"), "as factor" = factor("gaussian"),
         "as list" = list("gaussian"), "with trailing space" = "gaussian ")
  }
  derived <- function(a, v) {
    switch(kind(a), family = family_values(), matrix = matrix_values(v), penalty = penalty_values(),
           lambda = lambda_values(v), control = control_values(v), limit = limit_values(),
           vector = if (is.null(v)) list() else vector_values(a, v))
  }

  # values at the vector positions that a NULL baseline (weights, delta,
  # theta_init) also tries
  vector_like <- function(a, base) {
    len <- switch(a, weights = n, delta = n, theta_init = n + ncol(base$X), n)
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
    # 3. mismatched lengths of the per-node arguments (X by rows, L by order)
    per_node <- intersect(pos, c("X", "L", "y", "weights", "delta", "eta", "time"))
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
    # 4. consistent problems at the edges of size: n in {1, 2}, with and without
    # covariates (n = 0 is refused)
    if (routine == "sparse_fit") for (nn in 0:2) for (p in unique(c(0L, min(ncol(base$X), 1L)))) {
      args <- base
      args$X <- matrix(seq_len(nn * p) / 3, nn, p)
      args$L <- resize("L", nn)
      for (a in c("y", "weights", "delta")) if (!is.null(base[[a]])) args[[a]] <- resize(a, nn)
      if (!is.null(base$theta_init)) args$theta_init <- rep(0, nn + p)
      one(args, sprintf("consistent problem n = %d, p = %d", nn, p))
    }
    if (routine == "sparse_cox_terms") for (nn in 0:2) {
      one(list(eta = rep(0, nn), time = seq_len(nn), delta = rep(1, nn)),
          sprintf("consistent problem n = %d", nn))
    }
    # 5. argument counts
    one(list(), "no arguments")
    one(base[-length(base)], "one argument too few")
    one(c(base, list(extra = 1)), "one argument too many")
  }
}
