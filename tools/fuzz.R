# Fuzz harness: calls every registered native routine of the package, and
# every exported R function, with malformed arguments generated
# systematically, each in a child R process with a time bound.
#
# A case passes when the child returns a value or signals an R error. It fails
# when the child crashes or aborts, when it is still running at the time bound,
# or when it prints anything on the console other than the iterative fits'
# progress and cap lines and the linear-algebra library's "warning: ..." and
# "error: ..." lines. R warnings and messages are conditions, not failures.
#
# Usage (from the package root, with the package installed where R finds it):
#   Rscript tools/fuzz.R [--workers=2] [--batch=400] [--case-timeout=10]
#                        [--only=REGEX] [--list] [--verbose] [--selftest]
#                        [--dump=FILE.rds]
# --only keeps the cases whose "type:target label" matches, e.g. "^r:" for the
# exported functions, "^call:mivo_cox" for the native Cox routines.
# --selftest replaces the cases by a few that must each be judged a failure
# (a segfault, an abort, a hang, stray output) and one that must pass.
# Ends with "fuzz: N cases, M failed" and exits non-zero on any failure.
#
# On Unix the harness re-runs itself under `ulimit -v` (LOMVARA_FUZZ_MEM_KB,
# default 8000000 KB, 0 for none), a cap that every child inherits: a case
# that asks for more memory than that gets std::bad_alloc inside its child
# instead of pushing the machine into swap or the out-of-memory killer. Cases
# that hit the cap are listed (they pass: the session survives them).

local({
  cap <- Sys.getenv("LOMVARA_FUZZ_MEM_KB", "8000000")
  if (.Platform$OS.type == "unix" && !nzchar(Sys.getenv("LOMVARA_FUZZ_CAPPED")) &&
      as.numeric(cap) > 0) {
    script <- sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1])
    cmd <- sprintf("ulimit -v %s && exec %s %s %s", cap,
                   shQuote(file.path(R.home("bin"), "Rscript")), shQuote(script),
                   paste(shQuote(commandArgs(trailingOnly = TRUE)), collapse = " "))
    status <- system2("bash", c("-c", shQuote(cmd)), env = "LOMVARA_FUZZ_CAPPED=1")
    quit(status = status)
  }
})
memory_capped <- nzchar(Sys.getenv("LOMVARA_FUZZ_CAPPED"))

suppressPackageStartupMessages({
  if (!requireNamespace("callr", quietly = TRUE)) stop("the fuzz harness needs the 'callr' package")
  if (!requireNamespace("Matrix", quietly = TRUE)) stop("the fuzz harness needs the 'Matrix' package")
  if (!requireNamespace("lomvara", quietly = TRUE)) stop("install lomvara first (make install)")
})

opt <- local({
  a <- commandArgs(trailingOnly = TRUE)
  get <- function(name, default) {
    hit <- grep(paste0("^--", name, "="), a, value = TRUE)
    if (length(hit)) sub("^[^=]*=", "", hit[length(hit)]) else default
  }
  list(workers = as.integer(get("workers", "2")),
       batch = as.integer(get("batch", "400")),
       case_timeout = as.numeric(get("case-timeout", "10")),
       only = get("only", ""),
       list = "--list" %in% a,
       selftest = "--selftest" %in% a,
       dump = get("dump", ""),
       verbose = "--verbose" %in% a)
})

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
    "as integer" = structure(as.integer(round(v)), dim = dim(v)),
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

# Exported R functions: filled in from tools/fuzz-interface.R when the package
# exports any. That file defines `interface_cases(add_case, universal)`.
exports <- getNamespaceExports("lomvara")
if (length(exports) && file.exists("tools/fuzz-interface.R")) {
  source("tools/fuzz-interface.R", local = TRUE)
  interface_cases(add_case, universal, exports)
}

if (opt$selftest) {
  cases <- list()
  add_case("expr", list(quote(tools::pskill(Sys.getpid(), 11L))), "segfault", "expr")
  add_case("expr", list(quote(tools::pskill(Sys.getpid(), 6L))), "abort", "expr")
  add_case("expr", list(quote(tools::pskill(Sys.getpid(), tools::SIGKILL))), "killed", "expr")
  add_case("expr", list(quote(Sys.sleep(1e4))), "hang", "expr")
  add_case("expr", list(quote(repeat {})), "busy hang", "expr")
  add_case("expr", list(quote(cat("stray\n"))), "stray output", "expr")
  add_case("expr", list(quote(cat("\nerror: x\nstray\n"))), "stray after a library line", "expr")
  add_case("expr", list(quote(cat("raw stderr\\n", file = stderr()))), "stderr", "expr")
  add_case("expr", list(quote({ message("a message"); warning("a warning"); stop("an error") })),
           "conditions only (must pass)", "expr")
}

if (nzchar(opt$only)) {
  keep <- vapply(cases, function(x) grepl(opt$only, paste0(x$type, ":", x$target, " ", x$label)), TRUE)
  cases <- cases[keep]
}
if (opt$list) {
  for (x in cases) cat(sprintf("%5d %s: %s\n", x$id, x$target, x$label))
  quit(status = 0)
}

# ---------------------------------------------------------------------------
# The child side: runs a batch of cases, each with its output captured and a
# time limit, and returns one record per case. Self-contained, as callr needs.

run_batch <- function(cases, case_timeout) {
  suppressPackageStartupMessages({
    library(lomvara)
    requireNamespace("Matrix", quietly = TRUE)
  })
  grDevices::pdf(NULL)  # plots go nowhere
  run_one <- function(case) {
    out_txt <- character()
    err_txt <- character()
    out_con <- textConnection("out_txt", "w", local = TRUE)
    err_con <- textConnection("err_txt", "w", local = TRUE)
    sink(out_con)
    sink(err_con, type = "message")
    warns <- character()
    msgs <- character()
    cls <- ""
    msg <- ""
    t0 <- proc.time()[["elapsed"]]
    status <- tryCatch({
      setTimeLimit(elapsed = case_timeout, transient = TRUE)
      withCallingHandlers({
        if (case$type == "expr") {
          value <- eval(case$args[[1]], globalenv())
        } else if (case$type == "call") {
          value <- do.call(.Call, c(list(paste0("lomvara_", case$target)), case$args,
                                    list(PACKAGE = "lomvara")), quote = TRUE)
        } else {
          fun <- getExportedValue(case$ns, case$target)
          value <- do.call(fun, case$args, quote = TRUE)
        }
        force(value)
        "value"
      }, warning = function(w) {
        warns <<- c(warns, conditionMessage(w))
        invokeRestart("muffleWarning")
      }, message = function(m) {
        msgs <<- c(msgs, conditionMessage(m))
        invokeRestart("muffleMessage")
      })
    }, error = function(e) {
      cls <<- class(e)[1]
      msg <<- conditionMessage(e)
      if (grepl("reached (elapsed|CPU) time limit", msg)) "timeout" else "error"
    }, interrupt = function(e) "timeout")
    setTimeLimit()
    elapsed <- proc.time()[["elapsed"]] - t0
    sink(type = "message")
    sink()
    close(out_con)
    close(err_con)
    list(id = case$id, status = status, class = cls, message = msg, output = out_txt,
         stderr = err_txt, warnings = warns, messages = msgs, elapsed = elapsed)
  }
  res <- lapply(cases, run_one)
  gc()  # walks the heap once more before the batch reports back
  res
}

# ---------------------------------------------------------------------------
# The parent side: batches run in parallel children; a batch whose child dies
# or overruns is re-run one case per child, so that the failure is pinned on
# its case.

`%||%` <- function(a, b) if (is.null(a)) b else a

allowed_line <- function(x) {
  grepl("^Finish iteration [0-9]+ with loglikelihood \\S+$", x) |
    grepl("^Begin iteration [0-9]+ with partial loglikelihood \\S+$", x) |
    x == "Maximum iteraction reached before converge!" |
    grepl("^(warning|error): ", x)
}

# Empty lines are allowed only where the library's message format puts them:
# immediately before a "warning: " or "error: " line.
bad_output <- function(lines) {
  if (!length(lines)) return(character())
  ok <- allowed_line(lines)
  nxt <- c(lines[-1], "")
  ok <- ok | (lines == "" & grepl("^(warning|error): ", nxt))
  lines[!ok]
}

progress_line <- function(x) grepl("^[\r |=%0-9]*$", x, perl = TRUE)

judge <- function(rec, case) {
  if (is.null(rec$status)) return("no result")
  if (rec$status == "timeout") return(sprintf("still running after %g s", opt$case_timeout))
  out <- rec$output
  if (case$allow == "any") out <- character()
  if (case$allow == "progress") out <- out[!progress_line(out)]
  bad <- bad_output(out)
  if (length(bad)) return(paste0("unexpected console output: ", paste(utils::head(bad, 3), collapse = " | ")))
  if (length(rec$stderr)) return(paste0("unexpected stderr output: ", paste(utils::head(rec$stderr, 3), collapse = " | ")))
  ""
}

start_child <- function(batch, timeout) {
  list(proc = callr::r_bg(run_batch, args = list(cases = batch, case_timeout = opt$case_timeout),
                          libpath = .libPaths(), stdout = "|", stderr = "|", supervise = TRUE,
                          package = FALSE),
       batch = batch, started = Sys.time(), timeout = timeout)
}

# Runs batches with up to `workers` children at once. Returns a list with the
# per-case records, and the batches whose child died or overran, each with
# what the child left on stderr.
run_batches <- function(batches, timeout_of) {
  records <- list()
  broken <- list()
  queue <- batches
  running <- list()
  while (length(queue) || length(running)) {
    while (length(running) < opt$workers && length(queue)) {
      running[[length(running) + 1L]] <- start_child(queue[[1]], timeout_of(queue[[1]]))
      queue <- queue[-1]
    }
    processx::poll(lapply(running, function(r) r$proc$get_poll_connection()), 200)
    done <- integer()
    for (i in seq_along(running)) {
      r <- running[[i]]
      p <- r$proc
      if (p$is_alive()) {
        # drain the pipes so that a chatty child cannot block on them
        p$read_output(); p$read_error()
        if (difftime(Sys.time(), r$started, units = "secs") > r$timeout) {
          p$kill()
          broken[[length(broken) + 1L]] <- list(batch = r$batch, why = "overran its time bound", stderr = "")
          done <- c(done, i)
        }
        next
      }
      err <- tryCatch(p$read_all_error(), error = function(e) "")
      res <- tryCatch(p$get_result(), error = function(e) e)
      if (inherits(res, "error")) {
        why <- if (!is.null(p$get_exit_status())) sprintf("child died (exit status %s)", p$get_exit_status())
               else "child died"
        broken[[length(broken) + 1L]] <- list(batch = r$batch, why = why, stderr = err)
      } else {
        for (rec in res) records[[as.character(rec$id)]] <- rec
      }
      done <- c(done, i)
    }
    if (length(done)) running <- running[-done]
  }
  list(records = records, broken = broken)
}

t_start <- Sys.time()
ids <- vapply(cases, `[[`, 1L, "id")
batches <- split(cases, ceiling(seq_along(cases) / opt$batch))
names(batches) <- NULL
# A whole batch gets the time bound of one case plus a generous share per case.
first <- run_batches(batches, function(b) opt$case_timeout + 30 + 0.5 * length(b))
records <- first$records
failures <- list()

if (length(first$broken)) {
  singles <- unlist(lapply(first$broken, `[[`, "batch"), recursive = FALSE)
  cat(sprintf("fuzz: %d batch(es) broke; re-running their %d cases one per child\n",
              length(first$broken), length(singles)))
  second <- run_batches(lapply(singles, list), function(b) opt$case_timeout + 30)
  for (rec in second$records) records[[as.character(rec$id)]] <- rec
  for (b in second$broken) {
    failures[[as.character(b$batch[[1]]$id)]] <- paste0(b$why, if (nzchar(paste(b$stderr, collapse = "")))
      paste0(": ", paste(utils::tail(strsplit(paste(b$stderr, collapse = ""), "\n")[[1]], 5), collapse = " | ")))
  }
}

for (x in cases) {
  key <- as.character(x$id)
  if (!is.null(failures[[key]])) next
  verdict <- judge(records[[key]], x)
  if (nzchar(verdict)) failures[[key]] <- verdict
}

by_id <- stats::setNames(cases, ids)
capped <- Filter(function(r) identical(r$class, "std::bad_alloc"), records)
if (length(capped)) {
  cat(sprintf("fuzz: note: %d case(s) ran out of the memory cap (std::bad_alloc in the child):\n",
              length(capped)))
  for (r in capped) cat(sprintf("    %d [%s] %s\n", r$id, by_id[[as.character(r$id)]]$target,
                                by_id[[as.character(r$id)]]$label))
}
for (key in names(failures)) {
  x <- by_id[[key]]
  cat(sprintf("FAIL %s [%s] %s\n    %s\n", key, x$target, x$label, failures[[key]]))
}
if (opt$verbose) {
  st <- vapply(records, `[[`, "", "status")
  cat("outcomes:\n")
  print(table(st))
  slow <- utils::head(sort(vapply(records, `[[`, 0, "elapsed"), decreasing = TRUE), 15)
  cat("slowest cases (s):\n")
  for (k in names(slow)) cat(sprintf("  %6.3f %s: %s\n", slow[[k]], by_id[[k]]$target, by_id[[k]]$label))
}
if (nzchar(opt$dump)) {
  # one row per case: what was called and how it ended (for reviewing which
  # malformed arguments are accepted)
  tab <- data.frame(
    id = ids, type = vapply(cases, `[[`, "", "type"), target = vapply(cases, `[[`, "", "target"),
    label = vapply(cases, `[[`, "", "label"),
    status = vapply(as.character(ids), function(k) records[[k]]$status %||% NA_character_, ""),
    class = vapply(as.character(ids), function(k) records[[k]]$class %||% NA_character_, ""),
    message = vapply(as.character(ids), function(k) records[[k]]$message %||% NA_character_, ""),
    warnings = vapply(as.character(ids), function(k) paste(records[[k]]$warnings, collapse = " | "), ""),
    failure = vapply(as.character(ids), function(k) failures[[k]] %||% "", ""),
    stringsAsFactors = FALSE)
  saveRDS(tab, opt$dump)
}
if (opt$selftest) {
  must_fail <- as.character(ids[vapply(cases, function(x) !grepl("must pass", x$label), TRUE)])
  ok <- setequal(names(failures), must_fail)
  cat(sprintf("fuzz selftest: %s\n", if (ok) "every planted failure caught, the passing case passed"
                                      else "MISJUDGED"))
  quit(status = if (ok) 0L else 1L)
}
cat(sprintf("fuzz: ran in %.0f s with %d worker(s)\n",
            as.numeric(difftime(Sys.time(), t_start, units = "secs")), opt$workers))
cat(sprintf("fuzz: %d cases, %d failed\n", length(cases), length(failures)))
quit(status = if (length(failures)) 1L else 0L)
