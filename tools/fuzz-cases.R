# Case generator of the fuzz harness (tools/fuzz.R), also used by
# tools/valgrind-subset.R; the sparse engine's cases come from
# tools/fuzz-sparse.R and tools/fuzz-selinv.R, the exported functions' from
# tools/fuzz-interface.R. Sourced with `local = TRUE` into an environment
# that defines `memory_capped` (whether a cap on the address space is in
# force); leaves there `cases`, a list of
#   list(id, type, target, args, label, ns, allow),
# and `add_case()`, `universal` for further generators.

# ---------------------------------------------------------------------------
# Valid baseline calls: small problems (n = 3 nodes, p = 2 covariates) that
# every routine fits quickly; the iterative ones converge in a few steps.

n <- 3L
L3 <- matrix(c(1, -1, 0, -1, 2, -1, 0, -1, 1), 3, 3)        # path 1 - 2 - 3
X3 <- matrix(c(0.5, -1, 2, 1, 0.3, -0.7), 3, 2)
Yg <- matrix(c(1.2, -0.4, 0.8), 3, 1)
Yb <- matrix(c(0, 1, 1), 3, 1)
Yt <- matrix(c(2, 1, 3), 3, 1)
D3 <- matrix(c(1, 1, 0), 3, 1)
W3 <- diag(3)
th0 <- matrix(0, 3, 1)
th0x <- matrix(0, 5, 1)

baselines <- list(
  mivo_solver_noX = list(L = L3, Y = Yg, lambda = 1, W = W3),
  mivo_solver_X = list(X = X3, L = L3, Y = Yg, lambda = 1, W = W3),
  mivo_solver_naive = list(X = X3, L = L3, Y = Yg, lambda = 1, W = W3),
  mivo_logistic_fit_noX = list(L = L3, Y = Yb, lambda = 1, theta_init = th0, tol = 1e-6,
                               max_iter = 25L, verbose = FALSE),
  mivo_logistic_fit = list(X = X3, L = L3, Y = Yb, lambda = 1, theta_init = th0x, tol = 1e-6,
                           max_iter = 25L, verbose = FALSE),
  mivo_cox_fit_noX = list(L = L3, Y = Yt, delta = D3, lambda = 1, theta_init = th0, tol = 1e-6,
                          max_iter = 25L, verbose = FALSE),
  mivo_cox_fit = list(X = X3, L = L3, Y = Yt, delta = D3, lambda = 1, theta_init = th0x,
                      tol = 1e-6, max_iter = 25L, verbose = FALSE),
  cox_pll = list(eta = matrix(c(0.1, -0.2, 0.3), 3, 1), Y = Yt, delta = D3)
)

# Kind of each argument position: what the routine converts it to.
arg_kind <- function(name) {
  switch(name, lambda = , tol = "real", max_iter = "integer", verbose = "logical", "matrix")
}

# ---------------------------------------------------------------------------
# Malformed values. `universal` is tried at every position of every routine;
# `contextual()` derives wrong variants from the valid value at a position.

sparse3 <- Matrix::Matrix(L3, sparse = TRUE)
universal <- list(
  "NULL" = NULL,
  "list()" = list(),
  "list(1)" = list(1),
  "list(matrix)" = list(L3),
  "list matrix 2x2" = matrix(list(1, 2, 3, 4), 2, 2),
  "data.frame" = as.data.frame(X3),
  "character 'a'" = "a",
  "character '1'" = "1",
  "character(0)" = character(0),
  "character matrix 3x3" = matrix("1", 3, 3),
  "factor" = factor(c("a", "b", "c")),
  "factor with dim 3x1" = structure(factor(c("a", "b", "c")), dim = c(3L, 1L)),
  "NA" = NA,
  "NA_integer_" = NA_integer_,
  "NA_real_" = NA_real_,
  "NaN" = NaN,
  "Inf" = Inf,
  "-Inf" = -Inf,
  "TRUE" = TRUE,
  "FALSE" = FALSE,
  "0" = 0,
  "-1" = -1,
  "-0.5" = -0.5,
  "2.9" = 2.9,
  "1e308" = 1e308,
  "-1e308" = -1e308,
  "1e-320 (denormal)" = 1e-320,
  ".Machine$integer.max" = .Machine$integer.max,
  "-.Machine$integer.max" = -.Machine$integer.max,
  "2^31" = 2^31,
  "1e10" = 1e10,
  "numeric(0)" = numeric(0),
  "c(1, 2)" = c(1, 2),
  "1:3" = 1:3,
  "complex 1+2i" = 1 + 2i,
  "raw 01" = as.raw(1),
  "matrix 0x0" = matrix(0, 0, 0),
  "matrix 0x3" = matrix(0, 0, 3),
  "matrix 3x0" = matrix(0, 3, 0),
  "matrix 1x1" = matrix(1),
  "matrix 1x1 NA" = matrix(NA_real_),
  "matrix 1x1 NaN" = matrix(NaN),
  "matrix 1x1 Inf" = matrix(Inf),
  "matrix 1x1 -0" = matrix(-0),
  "matrix 3x3 zeros" = matrix(0, 3, 3),
  "matrix 3x3 NA" = matrix(NA_real_, 3, 3),
  "matrix 3x3 Inf" = matrix(Inf, 3, 3),
  "logical matrix 3x3" = matrix(c(TRUE, FALSE, NA), 3, 3),
  "integer matrix 3x3" = matrix(1:9, 3, 3),
  "complex matrix 3x3" = matrix(1 + 1i, 3, 3),
  "raw matrix 3x3" = matrix(as.raw(1:9), 3, 3),
  "array 3x3x1" = array(1, c(3, 3, 1)),
  "array 1-d" = array(1, 3),
  "classed matrix" = structure(as.numeric(1:9), dim = c(3L, 3L), class = "foo"),
  "Matrix dgCMatrix" = sparse3,
  "Matrix dgeMatrix" = Matrix::Matrix(L3, sparse = FALSE),
  "Matrix ddiMatrix" = Matrix::Diagonal(3),
  "Matrix dsCMatrix" = Matrix::forceSymmetric(sparse3),
  "function" = function(x) x,
  "builtin" = sum,
  "environment" = new.env(),
  "symbol" = quote(x),
  "call" = quote(f(x)),
  "formula" = y ~ x,
  "expression" = expression(1 + 1),
  # cheap objects whose shapes ask for matrices beyond 32-bit element counts
  "matrix 0x70000" = matrix(0, 0, 70000),
  "matrix 70000x0" = matrix(0, 70000, 0),
  "matrix 70000x1" = matrix(0.5, 70000, 1),
  "matrix 1x65536" = matrix(0.5, 1, 65536)
)
# cheap objects whose shapes ask for dense square matrices of 12.8 GB: only
# with the memory cap in force
if (memory_capped) universal <- c(universal, list(
  "matrix 0x40000" = matrix(0, 0, 40000),
  "matrix 40000x0" = matrix(0, 40000, 0)
))

# Representative values for pairs of positions (a smaller set, no huge
# max_iter, so that no pair asks for a legitimately endless run).
pair_values <- universal[c("NULL", "character matrix 3x3", "NA_real_", "matrix 0x0",
                           "matrix 1x1 NaN", "Matrix dgCMatrix", "list(1)", "Inf")]

set_entry <- function(m, value, i = 1L) { m[i] <- value; m }

contextual <- function(name, v) {
  kind <- arg_kind(name)
  if (kind != "matrix") {
    out <- list("twice" = c(v, v), "negated" = -v, "as character" = as.character(v),
                "as list" = as.list(v), "as 1x1 matrix" = matrix(v), "times 1e308" = v * 1e308)
    if (kind == "real") out <- c(out, list("0" = 0, "-Inf" = -Inf, "1e-300" = 1e-300))
    if (kind == "integer") out <- c(out, list("0L" = 0L, "-5L" = -5L, "1L" = 1L, "2.5" = 2.5,
                                              "'5'" = "5"))
    if (kind == "logical") out <- c(out, list("NA" = NA, "2" = 2, "'yes'" = "yes",
                                              "c(TRUE, FALSE)" = c(TRUE, FALSE)))
    return(out)
  }
  r <- nrow(v); k <- ncol(v)
  out <- list(
    "NA entry" = set_entry(v, NA_real_),
    "NaN entry" = set_entry(v, NaN),
    "Inf entry" = set_entry(v, Inf),
    "-Inf entry" = set_entry(v, -Inf),
    "all NaN" = v * NaN,
    "huge entries" = v * 0 + 1e308,
    "transposed" = t(v),
    "one row fewer" = v[-r, , drop = FALSE],
    "one row more" = rbind(v, 1),
    "one column more" = cbind(v, 1),
    "no columns" = v[, 0, drop = FALSE],
    "no rows" = v[0, , drop = FALSE],
    "dim dropped" = as.vector(v),
    "as integer" = structure(suppressWarnings(as.integer(round(v))), dim = dim(v)),
    "as logical" = v != 0,
    "as character" = structure(as.character(v), dim = dim(v)),
    "as list matrix" = structure(as.list(v), dim = dim(v)),
    "with dimnames" = structure(v, dimnames = list(letters[seq_len(r)], LETTERS[seq_len(k)])),
    "Matrix sparse" = Matrix::Matrix(v, sparse = TRUE),
    "Matrix dense" = Matrix::Matrix(v, sparse = FALSE),
    "data.frame" = as.data.frame(v)
  )
  if (r == k) {
    out[["asymmetric"]] <- set_entry(v, v[1] + 5, r + 1L)
    out[["non-square"]] <- v[, -k, drop = FALSE]
    out[["negative definite"]] <- -v
    out[["singular zeros"]] <- v * 0
  }
  if (name == "Y") {
    out[["value 2"]] <- set_entry(v, 2)
    out[["value -1"]] <- set_entry(v, -1)
    out[["all equal"]] <- v * 0 + 1
    out[["two columns"]] <- cbind(v, v)
  }
  if (name == "delta") {
    out[["no events"]] <- v * 0
    out[["value 2"]] <- set_entry(v, 2)
    out[["value 1.5"]] <- set_entry(v, 1.5)
  }
  out
}

# ---------------------------------------------------------------------------
# Case generation: for each routine,
#   1. every position x every universal and contextual value;
#   2. every pair of positions x pair_values x pair_values;
#   3. every pair of matrix positions x row counts {0, 1, 2, 4} (others valid);
#   4. consistent problems of every size n in {0, 1, 2} and p in {0, 1};
#   5. wrong numbers of arguments (none, one too few, one too many).

cases <- list()
# type: "call" (a registered routine), "r" (function `target` exported by
# namespace `ns`) or "expr" (an expression, for the self-test). allow: "" (only
# the fits' and the library's lines), "progress" (also a text progress bar) or
# "any" (printing is the function's job).
add_case <- function(target, args, label, type = "call", ns = "lomvara", allow = "") {
  cases[[length(cases) + 1L]] <<- list(id = length(cases) + 1L, type = type, target = target,
                                        args = args, label = label, ns = ns, allow = allow)
}

resize_rows <- function(v, r) {
  if (r <= nrow(v)) return(v[seq_len(r), , drop = FALSE])
  rbind(v, matrix(0.5, r - nrow(v), ncol(v)))
}

problem_of_size <- function(routine, n, p) {
  A <- matrix(0, n, n)
  if (n > 1) A[cbind(1:(n - 1), 2:n)] <- 1
  A <- A + t(A)
  Ln <- diag(rowSums(A), n) - A
  X <- matrix(seq_len(n * p) / 3, n, p)
  base <- baselines[[routine]]
  vals <- list(L = Ln, X = X, W = diag(1, n), lambda = 1, tol = 1e-6, max_iter = 25L,
               verbose = FALSE, delta = matrix(1, n, 1), eta = matrix(0, n, 1),
               Y = matrix(if (grepl("logistic", routine)) rep(c(0, 1), length.out = n)
                          else seq_len(n), n, 1),
               theta_init = matrix(0, if ("X" %in% names(base)) n + p else n, 1))
  vals[names(base)]
}

for (routine in names(baselines)) {
  base <- baselines[[routine]]
  pos <- names(base)
  # 1. single positions
  for (a in pos) {
    vals <- c(universal, contextual(a, base[[a]]))
    for (v in names(vals)) {
      args <- base
      args[a] <- list(vals[[v]])
      add_case(routine, args, paste0(a, " = ", v))
    }
  }
  # the valid call itself, and with progress printing on
  add_case(routine, base, "valid baseline")
  if ("verbose" %in% pos) {
    args <- base; args$verbose <- TRUE
    add_case(routine, args, "valid baseline, verbose")
    args$max_iter <- 2L
    add_case(routine, args, "valid baseline, verbose, capped at 2")
  }
  # 2. pairs of positions
  for (pr in utils::combn(pos, 2, simplify = FALSE)) {
    for (v1 in names(pair_values)) for (v2 in names(pair_values)) {
      args <- base
      args[pr[1]] <- list(pair_values[[v1]])
      args[pr[2]] <- list(pair_values[[v2]])
      add_case(routine, args, paste0(pr[1], " = ", v1, ", ", pr[2], " = ", v2))
    }
  }
  # 3. mismatched shapes
  mpos <- pos[vapply(pos, arg_kind, "") == "matrix"]
  if (length(mpos) >= 2) for (pr in utils::combn(mpos, 2, simplify = FALSE)) {
    for (r1 in c(0L, 1L, 2L, 4L)) for (r2 in c(0L, 1L, 2L, 4L)) {
      args <- base
      args[[pr[1]]] <- resize_rows(base[[pr[1]]], r1)
      args[[pr[2]]] <- resize_rows(base[[pr[2]]], r2)
      add_case(routine, args, sprintf("%s with %d rows, %s with %d rows", pr[1], r1, pr[2], r2))
    }
  }
  # 4. consistent problems at the edges of size
  for (nn in 0:2) for (p in if ("X" %in% pos) 0:1 else 0L) {
    add_case(routine, problem_of_size(routine, nn, p), sprintf("consistent problem n = %d, p = %d", nn, p))
  }
  # 5. argument counts
  add_case(routine, list(), "no arguments")
  add_case(routine, base[-length(base)], "one argument too few")
  add_case(routine, c(base, list(extra = 1)), "one argument too many")
}

# Fixtures of the compiled routines' cases (the files below): a matrix as a
# dgCMatrix, and the Laplacian of a path of n nodes as a dense matrix.
fuzz_dgc <- function(m) {
  methods::as(methods::as(Matrix::Matrix(m, sparse = TRUE), "generalMatrix"), "dMatrix")
}
fuzz_path_laplacian <- function(n) {
  Ld <- matrix(0, n, n)
  Ld[cbind(1:(n - 1), 2:n)] <- -1
  Ld <- Ld + t(Ld)
  diag(Ld) <- -rowSums(Ld)
  Ld
}

# The sparse engine's routines: from tools/fuzz-sparse.R, which defines
# `sparse_cases(add_case, universal, pair_values, memory_capped)`.
source("tools/fuzz-sparse.R", local = TRUE)
sparse_cases(add_case, universal, pair_values, memory_capped)
# The selected-inverse routine: tools/fuzz-selinv.R defines
# `selinv_cases(add_case, universal, pair_values, memory_capped)`.
source("tools/fuzz-selinv.R", local = TRUE)
selinv_cases(add_case, universal, pair_values, memory_capped)
# The routine of the standard errors and criteria on networks solved by
# conjugate gradients: tools/fuzz-inference.R defines
# `inference_cases(add_case, universal, pair_values, memory_capped)`.
source("tools/fuzz-inference.R", local = TRUE)
inference_cases(add_case, universal, pair_values, memory_capped)
# The sparse factor kept across calls: tools/fuzz-factor.R defines
# `factor_cases(add_case, universal, pair_values, memory_capped)`.
source("tools/fuzz-factor.R", local = TRUE)
factor_cases(add_case, universal, pair_values, memory_capped)

# Exported R functions: filled in from tools/fuzz-interface.R when the package
# exports any. That file defines `interface_cases(add_case, universal, exports)`.
exports <- getNamespaceExports("lomvara")
if (length(exports) && file.exists("tools/fuzz-interface.R")) {
  source("tools/fuzz-interface.R", local = TRUE)
  interface_cases(add_case, universal, exports)
}
